#pragma once
// Console output that never holds up the program: lines are queued and written by a thread of their own, so a
// standard output nobody reads (a pipe whose reader only wanted the first line) blocks that thread alone. When the
// queue is full, new lines are dropped and counted; once the console takes lines again, a note says how many.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/program_owners.hpp"

namespace qm::log {

class ConsoleWriter {
public:
    struct Options {
        std::size_t max_lines = 4096;
        std::size_t max_bytes = 1024 * 1024;
        // The line written after lines were dropped, given their number (none: no note).
        std::function<std::string(std::uint64_t dropped)> drop_note;
        // When given, the writer is an owner of the program there: the end lets it write what is queued, then
        // gives up a write the console does not take, and waits for its thread.
        Owners* owners = nullptr;
    };
    // Writes to the file descriptors `out_fd` (standard lines) and `err_fd` (error lines); it does not own them.
    ConsoleWriter(int out_fd, int err_fd, Options options);
    ConsoleWriter(int out_fd, int err_fd);
    // Waits a short while for queued lines, then gives up the rest (a write the console does not take among them)
    // and joins the thread.
    ~ConsoleWriter();
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    // Queues one whole line. Never blocks; false when the queue was full and the line was dropped.
    bool post(bool error_stream, std::string line);
    // Lines dropped so far.
    std::uint64_t dropped() const;
    // Waits until every queued line is written, at most `limit`; true when they were.
    bool drain(std::chrono::milliseconds limit);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
    Owners::Handle owner_;
};

// The process's console (standard output and standard error), used by the logger's console sink and for the
// program's own console lines. Never destroyed; lines still queued at exit get half a second to go out.
ConsoleWriter& process_console();

}  // namespace qm::log
