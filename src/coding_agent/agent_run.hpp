#pragma once
// What a coding-agent run and its adapters exchange: the permission mode, the run options, the events the
// adapter sends while the tool runs, the error a run ends with, and the event channel between them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/child_process.hpp"

namespace qm::agent {

enum class PermissionMode : std::uint8_t { Plan, Default, AcceptEdits, BypassPermissions };
// "plan", "default", "acceptEdits", "bypassPermissions".
std::string_view permission_mode_text(PermissionMode mode);

struct AgentRunOptions {
    std::optional<double> max_budget_usd;
    std::string label;
    std::string prompt;
    std::vector<std::string> allowed_tools;
    std::vector<std::string> disallowed_tools;
    std::optional<std::filesystem::path> work_dir;
    std::optional<std::string> model;
    std::optional<std::string> fallback_model;
    std::optional<std::string> append_system_prompt;
    std::optional<std::filesystem::path> settings_path;
    std::uint64_t timeout_secs = 300;
    bool persist_session = true;
    bool continue_session = false;
    PermissionMode permission_mode = PermissionMode::Default;
};

struct AgentEvent {
    struct Started {
        bool operator==(const Started&) const = default;
    };
    struct TextDelta {
        std::string text;
        bool operator==(const TextDelta&) const = default;
    };
    struct ToolUse {
        std::string name;
        bool operator==(const ToolUse&) const = default;
    };
    struct Result {
        std::optional<double> cost_usd;
        std::string text;
        bool operator==(const Result&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    struct Error {
        std::string message;
        bool operator==(const Error&) const = default;
    };
    std::variant<Started, TextDelta, ToolUse, Result, Cancelled, Error> value;
    bool operator==(const AgentEvent&) const = default;
};

struct AgentRunError {
    enum class Kind { ExecutableNotFound, SpawnFailed, AbnormalExit, TimedOut, Cancelled, Io };
    AgentRunError(Kind k = Kind::Io, std::string t = {}) : kind(k), text(std::move(t)) {}
    Kind kind = Kind::Io;
    std::string text;                  // ExecutableNotFound, SpawnFailed, Io
    std::optional<std::int32_t> code;  // AbnormalExit
    std::uint64_t seconds = 0;         // TimedOut
    // The text the user sees.
    std::string display() const;
    bool operator==(const AgentRunError&) const = default;
};
// "Some(3)" or "None": an optional exit code as the texts show it.
std::string optional_code_text(std::optional<std::int32_t> code);

// Unbounded channel of events from one adapter to one consumer. Sending never waits; after the consumer is gone
// events are dropped. The adapter closes it when the run ends.
class AgentEventChannel {
public:
    void send(AgentEvent event);
    void close();
    // The next event, or none once the channel is closed and empty.
    std::optional<AgentEvent> receive();
    // The receiver is gone: later events are dropped.
    void drop_receiver();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<AgentEvent> queue_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

// The command for an agent tool's executable: its PATH with the usual user tool folders in front
// ("$HOME/.local/bin", "/opt/homebrew/bin", "/usr/local/bin", each unless already listed) and HOME passed on.
platform::ChildCommand agent_exec_search_path(std::string_view executable);

}  // namespace qm::agent
