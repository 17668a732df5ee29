#pragma once
// Child processes: started from an argument list (never through a shell), with extra environment variables, a
// working folder and piped or null standard streams. Standard input is written and closed, standard output read
// line by line, standard error collected to its end. Each child leads a process group of its own, so that a kill
// ends the programs it started as well.
//
// Every call that blocks takes a stop token and heeds the program's end as well: a stop kills the child's group
// (as kill() does), ends the reads as at the end of the output and a write under way, and lets a wait reap the
// killed child. A stop requested before the call has the same effect at once.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/program_owners.hpp"

namespace qm::platform {

enum class ChildStdio { Null, Piped };

struct ChildCommand {
    // A path, or a bare name looked up in the PATH the child will have (the `env` entry when given).
    std::string program;
    std::vector<std::string> args;
    // Set (or replace) these variables in the child's environment; the rest is inherited.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::filesystem::path> working_dir;
    ChildStdio stdin_mode = ChildStdio::Piped;
    ChildStdio stdout_mode = ChildStdio::Piped;
    ChildStdio stderr_mode = ChildStdio::Piped;

    ChildCommand& arg(std::string a) {
        args.push_back(std::move(a));
        return *this;
    }
    ChildCommand& set_env(std::string name, std::string value);
    // The value the child will see for a variable: the `env` entry, else the parent's.
    std::optional<std::string> env_value(std::string_view name) const;
};

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
    std::optional<int> code;
    std::optional<int> signal;
    bool success() const { return code && *code == 0; }
    bool operator==(const ChildExit&) const = default;
};

class ChildProcess {
public:
    // Starts the command. Error: "program not found: <name>" or "spawn failed: <name>: <reason>".
    static TextResult<std::unique_ptr<ChildProcess>> spawn(const ChildCommand& command);
    // Kills the child's group and reaps it when it is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Writes every byte to standard input and closes it. Error: the write's failure (the child closed its input
    // first, for example), or "write to standard input stopped"; the input is closed either way.
    TextStatus write_stdin_and_close(std::string_view bytes, std::stop_token stop = {});
    void close_stdin();
    // The next line of standard output without its line ending ("\n" or "\r\n"); none at the end of the output.
    // A last line without a line ending is returned too.
    std::optional<std::string> read_stdout_line(std::stop_token stop = {});
    // Standard error from here to its end (blocks until the child and its group close it, or a stop).
    std::string read_stderr_to_end(std::stop_token stop = {});
    // Ends the reads of standard output and standard error, and a write to standard input under way, at once, on
    // any thread, as if the output had ended: for a pipe that a program outside the child's group keeps open after
    // the child was killed. Later reads end at once too.
    void stop_reading();
    // SIGKILL to the child's whole process group. Safe to call from any thread, also after the child ended.
    void kill();
    // Waits for the child to end (once; later calls give the same answer). On a stop the child's group is killed
    // and the killed child reaped: the answer then carries its signal.
    ChildExit wait(std::stop_token stop = {});
    // The end when the child has ended, else none.
    std::optional<ChildExit> try_wait();

private:
    ChildProcess() = default;
    // While it lives, a stop of `stop` or the program's end kills the child's group and ends the reads and writes.
    class StopWatch;
    void halt();
    pid_t pid_ = -1;
    int pidfd_ = -1;  // the child's process descriptor: signalled without the pid being reused meanwhile
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    int reads_stopped_fd_ = -1;  // readable once stop_reading was called or a stop was requested
    std::string stdout_buffer_;
    bool stdout_ended_ = false;
    std::mutex wait_mutex_;
    std::optional<ChildExit> exit_;
};

// Starts a program that this one does not wait for: `argv[0]` (a path, or a name looked up in PATH) with the
// arguments, never through a shell, its standard streams on /dev/null, in a process group of its own (a terminal's
// signals to this program do not reach it) and with the default signal handling, and reaped when it ends on a thread
// of its own that `owners` stop at the end (the program then runs on unreaped). The process id, or the system's
// error number (ENOENT: no such program).
struct SpawnFailure {
    int code = 0;
};
std::expected<pid_t, SpawnFailure> spawn_detached(const std::vector<std::string>& argv,
                                                   Owners& owners = program_owners());

// Writing to a pipe whose reader has gone fails with an error instead of ending the program.
void ignore_sigpipe_process_wide();

}  // namespace qm::platform
