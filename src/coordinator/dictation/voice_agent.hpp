#pragma once
// The voice coding agent: a dictated instruction run by a coding-agent tool under the command guard, its progress
// on the capsule and in the "lark-computer" window, and the approval round trip for a blocked risky command.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "coding_agent/agent_run.hpp"
#include "framework/window.hpp"

namespace qm::coord {

class Coordinator;

inline constexpr std::string_view kLarkComputerLabel = "lark-computer";
inline constexpr std::string_view kLarkComputerEvent = "lark-computer:event";
inline constexpr std::chrono::seconds kApprovalWait{90};
inline constexpr std::string_view kGuardWriteFailed = "护栏配置写入失败，已中止（拒绝在无护栏下执行）";
inline constexpr std::string_view kAgentNoResult = "Agent 没有给出结果";
inline constexpr std::string_view kApproveWrongWindow = "approval can only be submitted from the Lark Computer window";

struct AgentRunRequest {
    std::optional<std::string> work_dir;
    std::string model;
    std::string prompt;
    std::vector<std::string> approved_commands;
    agent::PermissionMode permission_mode = agent::PermissionMode::AcceptEdits;
    bool continue_session = false;
};

struct AgentRunOutcome {
    enum class Kind { Completed, Failed, Cancelled };
    Kind kind = Kind::Failed;
    std::string text;  // Completed: the answer; Failed: the message
    std::optional<double> cost_usd;
};

// The "lark-computer" window (built hidden on first use, shown for a voice instruction).
framework::WindowConfig lark_computer_window_config();
// Sends "lark-computer:event" to the "lark-computer" window only; dropped without an application handle.
void emit_lark_computer_event(Coordinator& c, const nlohmann::json& payload);

// One job of the tool chosen by the preferences, under the guard, with the user's cancel watched.
AgentRunOutcome run_coding_agent(Coordinator& c, const AgentRunRequest& request);

// "git -C <folder> stash create wordlark-agent-pre-run": the stash commit's name, none when git failed or printed
// nothing. The working tree, the index and the stash list stay as they are.
std::optional<std::string> snapshot_worktree_before_agent(const std::filesystem::path& folder);

// The end of an operating dictation: the instruction goes to the agent. Error: "voice agent failed" or
// "voice agent cancelled".
std::expected<void, std::string> run_voice_agent_command(Coordinator& c, const std::string& instruction,
                                                         std::uint64_t elapsed_ms);

// The approval window's commands.
std::expected<void, std::string> lark_computer_approve(std::string_view calling_label, const std::string& token,
                                                       bool approved);
void lark_computer_window_dismiss(Coordinator& c);

// The risk pattern and reason an agent's answer or error names together with a block marker; none otherwise.
std::optional<std::pair<std::string, std::string>> blocked_risk(std::string_view text);

}  // namespace qm::coord
