#pragma once
// The coding agent: one job of a coding-agent tool run under the command guard, its progress sent to the agent's
// window ("lark-computer"), whether that window is open, and the approvals a blocked risky command waits for. One
// object owns all of it, built once at start from a `CodingAgentServices` record; the dictation's voice command
// (coordinator/dictation/coding_agent_voice.*) and the window's commands use its operations.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "coding_agent/agent_run.hpp"
#include "coding_agent/approvals.hpp"
#include "core/clock.hpp"

namespace qm::agent {

inline constexpr std::chrono::seconds kApprovalWait{90};
inline constexpr std::string_view kGuardWriteFailed = "护栏配置写入失败，已中止（拒绝在无护栏下执行）";
inline constexpr std::string_view kAgentNoResult = "Agent 没有给出结果";
inline constexpr std::string_view kApproveWrongWindow = "approval can only be submitted from the Lark Computer window";

// The dictated instruction framed for an unattended run that must finish in one go.
std::string coding_agent_task_prompt(std::string_view instruction);

// The tool a run uses, as the preferences name it.
struct CodingAgentTool {
    bool opencode = false;                  // opencode, else the CLI agent
    std::optional<std::string> executable;  // none: the tool's own name on the search path
};

struct CodingAgentRequest {
    std::optional<std::string> work_dir;
    std::string model;
    std::string prompt;
    std::vector<std::string> approved_commands;
    PermissionMode permission_mode = PermissionMode::AcceptEdits;
    bool continue_session = false;
};

struct CodingAgentOutcome {
    enum class Kind { Completed, Failed, Cancelled };
    Kind kind = Kind::Failed;
    std::string text;  // Completed: the answer; Failed: the message
    std::optional<double> cost_usd;
};

struct CodingAgentServices {
    // Time for the approval wait.
    std::shared_ptr<Clock> clock;
    // Sends one "lark-computer:event" payload to the agent's window; dropped when there is none.
    std::function<void(const nlohmann::json&)> emit;
};

class CodingAgent {
public:
    explicit CodingAgent(CodingAgentServices services);

    // One job of `tool` under the guard, its progress sent to the window; Cancelled once `stop` is requested.
    CodingAgentOutcome run(const CodingAgentTool& tool, const CodingAgentRequest& request, std::stop_token stop);
    // Sends one event to the agent's window.
    void emit(const nlohmann::json& payload) const;

    // Marks the window open for a new instruction: whether it was open already (the run then continues the
    // window's conversation).
    bool open_window() { return window_open_.exchange(true); }
    // The user dismissed the window: the next instruction starts afresh.
    void close_window() { window_open_.store(false); }

    // Shows the approval for `risk` (pattern, reason) in the window and waits up to 90 seconds for the answer:
    // none when nobody answered in time.
    std::optional<bool> ask_approval(const std::pair<std::string, std::string>& risk);
    // The window's answer to an approval. Refused when sent from any other window; a token that is no longer
    // waited for is logged and accepted.
    std::expected<void, std::string> approve(std::string_view calling_label, const std::string& token, bool approved);

private:
    CodingAgentServices services_;
    std::atomic<bool> window_open_{false};
    Approvals approvals_;
};

}  // namespace qm::agent
