#pragma once
// A long-running child process started by a test: its standard input is a pipe (closing it asks the child to
// end), its standard output is read line by line with a time limit. The destructor ends it (SIGTERM, then SIGKILL).
#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace qm::testsupport {

class ChildProcess {
public:
    // argv[0] is a path or a name looked up in PATH; extra_env entries are "NAME=value".
    explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                          bool quiet_stderr = true);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // The next line of standard output (without its line feed), or none when none comes within the limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    void close_stdin();
    // Asks the child to end now (SIGTERM; SIGKILL after 2 s) and reaps it.
    void terminate();
    // Waits for the exit; the exit code, or -1 when it did not end normally within the limit.
    int wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string buffered_;
};

}  // namespace qm::testsupport
