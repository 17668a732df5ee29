#pragma once
// The log lines that anybody on the network can cause before pairing (a connection, a failed handshake, an upgrade,
// a refused Host or Origin, a wrong or refused PIN, an accept error), kept bounded: of each kind, an address gets
// one line a minute; the rest of its minute is counted and the count goes with its next line of that kind. At most
// kLinesPerMinute such lines a minute go out in all; beyond them (many addresses) a minute's rest is one summary
// line. So a flood of connections costs a few lines a minute, whatever addresses it comes from.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "logging/logger.hpp"

namespace qm::remote {

class PeerLog {
public:
    enum class Kind : std::uint8_t {
        Connected,
        AcceptFailed,
        HandshakeFailed,
        ForeignHost,
        ForeignOrigin,
        Upgraded,
        WrongPin,
        Locked,
        Stopped,  // refused until a new PIN
    };
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::size_t kLinesPerMinute = 20;
    static constexpr std::size_t kMaxAddresses = 4096;
    // Where the lines go (tests read them); the program's log unless told otherwise.
    using Sink = std::function<void(log::Level, const std::string&)>;

    explicit PeerLog(std::shared_ptr<Clock> clock, Sink sink = {});

    // Writes `line` at `level`, or counts it when `address` had a line of this kind within the minute or the
    // minute's lines in all are spent.
    void note(Kind kind, const std::string& address, log::Level level, std::string line);
    // Writes the counts still pending (the server stops).
    void flush();

private:
    void write(log::Level level, const std::string& line);
    void close_minute_locked(Clock::SteadyTime now, std::string& summary);
    void make_room_locked(Clock::SteadyTime now);

    struct Entry {
        Clock::SteadyTime since;  // its last line
        std::uint64_t unwritten = 0;
    };

    const std::shared_ptr<Clock> clock_;
    const Sink sink_;
    std::mutex mutex_;  // what follows
    std::map<std::pair<Kind, std::string>, Entry> entries_;
    Clock::SteadyTime minute_start_;
    std::size_t minute_lines_ = 0;
    std::uint64_t minute_unwritten_ = 0;  // lines of this minute left out past the cap (or of dropped entries)
};

}  // namespace qm::remote
