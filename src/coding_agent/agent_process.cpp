#include "coding_agent/agent_process.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "core/utf.hpp"

namespace qm::agent {

namespace {

using namespace std::chrono_literals;

// How long the end of a run waits for the standard-error text once the child has exited.
constexpr auto kStderrWait = 2s;

}  // namespace

struct AgentProcess::Shared {
    std::shared_ptr<platform::ChildProcess> child;
    std::stop_token stop;
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<std::string> lines;
    bool output_ended = false;
    std::thread reader;
    std::thread stderr_reader;
    std::future<std::string> stderr_text;
};

std::optional<AgentRunError> stopped_run_error(AgentProcess::LoopEnd end, std::uint64_t timeout_secs) {
    if (end == AgentProcess::LoopEnd::Cancelled) return AgentRunError{AgentRunError::Kind::Cancelled};
    if (end != AgentProcess::LoopEnd::TimedOut) return std::nullopt;
    AgentRunError e{AgentRunError::Kind::TimedOut};
    e.seconds = timeout_secs;
    return e;
}

std::string abnormal_exit_text(std::optional<int> code) {
    return fmt::format("agent 异常退出 (code={})", optional_code_text(code));
}

std::expected<std::unique_ptr<AgentProcess>, AgentRunError> AgentProcess::start(
    std::string_view executable, const platform::ChildCommand& command, std::stop_token stop) {
    auto child = platform::ChildProcess::spawn(command);
    if (!child) {
        // A name not found on the PATH, or a path naming no file (the configured path of a tool that was moved
        // or never installed), is a missing program; a file that is there but cannot be started is not.
        std::error_code ec;
        const bool path_names_nothing = command.program.find('/') != std::string::npos &&
                                        !std::filesystem::exists(command.program, ec) && !ec;
        if (child.error().starts_with("program not found") || path_names_nothing)
            return std::unexpected(AgentRunError{AgentRunError::Kind::ExecutableNotFound, std::string(executable)});
        return std::unexpected(AgentRunError{AgentRunError::Kind::SpawnFailed, child.error()});
    }
    auto shared = std::make_shared<Shared>();
    shared->child = std::shared_ptr<platform::ChildProcess>(std::move(*child));
    shared->stop = stop;
    // The collectors hold the child: a grandchild that keeps a pipe open cannot leave them reading freed state.
    std::promise<std::string> stderr_promise;
    shared->stderr_text = stderr_promise.get_future();
    shared->stderr_reader =
        std::thread([child = shared->child, stop, promise = std::move(stderr_promise)]() mutable {
            promise.set_value(child->read_stderr_to_end(stop));
        });
    shared->reader = std::thread([weak = std::weak_ptr<Shared>(shared), child = shared->child, stop] {
        for (;;) {
            std::optional<std::string> line = child->read_stdout_line(stop);
            auto s = weak.lock();
            if (!s) return;
            {
                std::lock_guard lock(s->mutex);
                if (line)
                    s->lines.push_back(std::move(*line));
                else
                    s->output_ended = true;
            }
            s->changed.notify_all();
            if (!line) return;
        }
    });
    return std::unique_ptr<AgentProcess>(new AgentProcess(std::move(shared)));
}

AgentProcess::~AgentProcess() {
    shared_->child->kill();
    // A program outside the child's group may keep its pipes open: the reads end here rather than with it.
    shared_->child->stop_reading();
    if (shared_->reader.joinable()) shared_->reader.join();
    if (shared_->stderr_reader.joinable()) shared_->stderr_reader.join();
}

AgentProcess::LoopEnd AgentProcess::run_loop(const AgentRunOptions& options, AgentEventChannel& events,
                                             std::stop_token stop,
                                             const std::function<void(std::string line)>& on_line) {
    const auto limit = std::chrono::seconds(options.timeout_secs == 0 ? 1 : options.timeout_secs);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Once the output has ended the loop goes on until the child itself has ended: a tool that closed its output
    // and keeps running still answers to a stop request and the deadline.
    bool output_done = false;
    for (;;) {
        std::optional<std::string> line;
        bool ended = false;
        bool stopped = false;
        bool timed_out = false;
        {
            std::unique_lock lock(shared_->mutex);
            stopped = stop.stop_requested();
            if (!stopped) {
                const auto wake = std::min(deadline, std::chrono::steady_clock::now() + kChildEndPollInterval);
                shared_->changed.wait_until(lock, stop, wake, [&] {
                    return !shared_->lines.empty() || (shared_->output_ended && !output_done);
                });
                stopped = stop.stop_requested();
            }
            timed_out = !stopped && std::chrono::steady_clock::now() >= deadline;
            if (!stopped && !timed_out) {
                if (!shared_->lines.empty()) {
                    line = std::move(shared_->lines.front());
                    shared_->lines.pop_front();
                } else if (shared_->output_ended) {
                    output_done = true;
                    ended = true;
                }
            }
        }
        if (stopped) {
            if (!child().try_wait()) child().kill();
            events.send({AgentEvent::Cancelled{}});
            return LoopEnd::Cancelled;
        }
        if (timed_out) {
            if (!child().try_wait()) child().kill();
            events.send({AgentEvent::Error{fmt::format("运行超时（{}s）", options.timeout_secs)}});
            return LoopEnd::TimedOut;
        }
        if (line) {
            on_line(std::move(*line));
            continue;
        }
        if (ended && child().try_wait()) return LoopEnd::OutputEnded;
    }
}

platform::ChildProcess& AgentProcess::child() { return *shared_->child; }

platform::ChildExit AgentProcess::wait() { return child().wait(shared_->stop); }

std::string AgentProcess::last_stderr_line() {
    if (shared_->stderr_text.wait_for(kStderrWait) != std::future_status::ready) return {};
    std::string text = shared_->stderr_text.get();
    if (!utf::is_valid_utf8(text)) return {};
    // Lines end at "\n"; a final line break ends the last line rather than starting an empty one.
    if (text.ends_with('\n')) text.pop_back();
    const std::size_t nl = text.rfind('\n');
    std::string last = nl == std::string::npos ? text : text.substr(nl + 1);
    if (last.ends_with('\r')) last.pop_back();
    return std::string(text::trim(last));
}

}  // namespace qm::agent
