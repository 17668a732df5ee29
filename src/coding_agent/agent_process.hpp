#pragma once
// The run loop both agent adapters share: the tool's child process, its standard output read as lines on a
// reader thread, its standard error collected on another, and a loop that waits for the next line, a stop request
// (at once), the run's deadline and, after the output ended, the child's end (looked for every 150 ms).
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "coding_agent/agent_run.hpp"
#include "platform/child_process.hpp"

namespace qm::agent {

inline constexpr std::chrono::milliseconds kChildEndPollInterval{150};

// A started tool: the child and the collectors of its two output streams.
class AgentProcess {
public:
    // Starts the command. Errors: ExecutableNotFound(executable as given) or SpawnFailed(the start's text). The
    // run's `stop` (and the program's end) kills the child's group and ends the reads of its output and wait().
    static std::expected<std::unique_ptr<AgentProcess>, AgentRunError> start(std::string_view executable,
                                                                           const platform::ChildCommand& command,
                                                                           std::stop_token stop = {});
    ~AgentProcess();

    platform::ChildProcess& child();

    enum class LoopEnd { OutputEnded, Cancelled, TimedOut };
    // Reads lines until the output has ended and the child has ended too, a stop is requested or the deadline
    // passes (also while a child that closed its output keeps running). On stop and on the
    // deadline the child's group is killed and Cancelled, or Error "运行超时（{}s）", is sent.
    LoopEnd run_loop(const AgentRunOptions& options, AgentEventChannel& events, std::stop_token stop,
                     const std::function<void(std::string line)>& on_line);
    // The child's end (waits for it, or for the run's stop, which kills it).
    platform::ChildExit wait();
    // The last line of standard error, trimmed; empty when there is none or it did not arrive in time.
    std::string last_stderr_line();

private:
    struct Shared;
    explicit AgentProcess(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// Closes the channel however the run ends.
struct ClosesChannel {
    AgentEventChannel& events;
    ~ClosesChannel() { events.close(); }
};
// The run's error for a loop ended by the stop flag (Cancelled) or the deadline (TimedOut); none otherwise.
std::optional<AgentRunError> stopped_run_error(AgentProcess::LoopEnd end, std::uint64_t timeout_secs);

// The text of an abnormal exit when standard error said nothing: "agent 异常退出 (code=Some(3))".
std::string abnormal_exit_text(std::optional<int> code);

}  // namespace qm::agent
