#pragma once
// A real quillmate process for end-to-end tests: started with a given environment, its standard output read line
// by line, killed if still running when the object goes; and the page-bridge call and log wait those tests use.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace qm::testsupport {

// The quillmate program of this build (QM_BINARY_DIR).
std::filesystem::path program();

class Process {
public:
    Process(const std::vector<std::string>& args, const std::vector<std::string>& env, bool capture_stdout);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Reads stdout until a line matches; the match.
    std::optional<std::smatch> read_until(const std::regex& pattern, std::chrono::seconds limit);
    // The exit status when the process ends within the limit.
    std::optional<int> wait_exit(std::chrono::seconds limit);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_ = -1;
    std::string buffer_;
    std::string line_;
};

// Sends one command call over the page bridge's WebSocket, as the page of the token's window.
bool invoke_over_bridge(int port, const std::string& token, const std::string& command);

// How many times the log file holds `fragment`.
std::size_t log_count(const std::filesystem::path& log, const std::string& fragment);
// Waits until the log file holds `fragment` (at least `times` times).
bool wait_for_log(const std::filesystem::path& log, const std::string& fragment,
                  std::chrono::seconds limit = std::chrono::seconds(30), std::size_t times = 1);

}  // namespace qm::testsupport
