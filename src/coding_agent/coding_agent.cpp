#include "coding_agent/coding_agent.hpp"

#include <filesystem>
#include <thread>
#include <type_traits>

#include "coding_agent/cli_agent.hpp"
#include "coding_agent/guard.hpp"
#include "coding_agent/opencode_agent.hpp"
#include "core/text.hpp"
#include "framework/event_names.hpp"
#include "logging/logger.hpp"

namespace qm::agent {

namespace {

constexpr std::uint64_t kAgentTimeoutSecs = 300;
constexpr double kAgentBudgetUsd = 2.0;

constexpr std::string_view kTaskPrompt =
    "【自动化任务 · 一次性完成】这是一次无人值守的单次无头运行，没有多轮对话机会，你无法事后追问或补充。请把下面的需求当成一个"
    "必须在本次运行内彻底达成的目标（等价于先 /goal 设定目标与完成标准，再自主执行直到达成）：\n"
    "- 先想清楚目标和「完成」的判定标准，再开始动手；\n"
    "- 自主、连续地一口气执行到完全完成，不要中途停下来提问或等待确认；遇到歧义按最合理的方式继续；\n"
    "- 不要只给计划、思路或半成品，也不要留「后续步骤」给别人——要交付最终可用的结果；\n"
    "- 任务较长也要想办法在这一次运行内拆解并跑完；\n"
    "- 全部完成后，只输出最终结果本身，不要解释过程、不要前后缀、不要引号。\n"
    "\n"
    "需求：\n";

}  // namespace

std::string coding_agent_task_prompt(std::string_view instruction) {
    return std::string(kTaskPrompt) + std::string(instruction);
}

CodingAgent::CodingAgent(CodingAgentServices services) : services_(std::move(services)) {
    if (!services_.clock) services_.clock = std::make_shared<SystemClock>();
}

void CodingAgent::emit(const nlohmann::json& payload) const {
    if (services_.emit) services_.emit(payload);
}

CodingAgentOutcome CodingAgent::run(const CodingAgentTool& tool, const CodingAgentRequest& request,
                                    std::stop_token stop_token) {
    const std::vector<std::string> approved = approved_guarded_commands(request.approved_commands);

    AgentRunOptions options;
    options.max_budget_usd = kAgentBudgetUsd;
    options.label = "lark-computer";
    options.prompt = request.prompt;
    if (request.work_dir) options.work_dir = std::filesystem::path(*request.work_dir);
    options.model = request.model;
    options.timeout_secs = kAgentTimeoutSecs;
    options.persist_session = true;
    options.continue_session = request.continue_session;
    options.permission_mode = request.permission_mode;

    auto channel = std::make_shared<AgentEventChannel>();
    std::optional<std::filesystem::path> guard_file;
    std::function<std::expected<void, AgentRunError>()> run_tool;
    if (tool.opencode) {
        std::string config;
        try {
            config = opencode_permission_config(approved).dump();
        } catch (const std::exception& e) {
            log::warn("[lark-computer] 序列化 OpenCode 护栏配置失败: {}", e.what());
            return {CodingAgentOutcome::Kind::Failed, std::string(kGuardWriteFailed), std::nullopt};
        }
        run_tool = [exe = tool.executable.value_or("opencode"), options, config, channel, stop_token] {
            return run_opencode_agent(exe, options, config, *channel, stop_token);
        };
    } else {
        std::vector<std::string> patterns;
        for (const auto& command : approved) patterns.push_back(*claude_bash_deny_pattern(command));
        guard_file = write_guard_settings(request.permission_mode, patterns);
        if (!guard_file) return {CodingAgentOutcome::Kind::Failed, std::string(kGuardWriteFailed), std::nullopt};
        options.settings_path = *guard_file;
        options.allowed_tools = {"Bash", "Read", "Edit", "Write", "Glob", "Grep", "WebSearch"};
        options.allowed_tools.insert(options.allowed_tools.end(), patterns.begin(), patterns.end());
        run_tool = [exe = tool.executable.value_or("claude"), options, channel, stop_token] {
            return run_claude_agent(exe, options, *channel, stop_token);
        };
    }

    std::optional<std::expected<void, AgentRunError>> tool_result;
    std::thread tool_thread([&] { tool_result = run_tool(); });

    std::optional<std::string> result_text;
    std::optional<double> result_cost;
    std::optional<std::string> error_message;
    bool cancelled = false;
    while (auto event = channel->receive()) {
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, AgentEvent::Started>) {
                    emit({{"kind", "started"}});
                } else if constexpr (std::is_same_v<T, AgentEvent::TextDelta>) {
                    emit({{"kind", "delta"}, {"text", e.text}});
                } else if constexpr (std::is_same_v<T, AgentEvent::ToolUse>) {
                    emit({{"kind", "tool"}, {"name", e.name}});
                } else if constexpr (std::is_same_v<T, AgentEvent::Result>) {
                    result_text = e.text;
                    result_cost = e.cost_usd;
                } else if constexpr (std::is_same_v<T, AgentEvent::Cancelled>) {
                    cancelled = true;
                } else {
                    error_message = e.message;
                }
            },
            event->value);
    }
    tool_thread.join();
    if (guard_file) {
        std::error_code ec;
        std::filesystem::remove(*guard_file, ec);
    }

    const bool run_cancelled =
        tool_result && !*tool_result && tool_result->error().kind == AgentRunError::Kind::Cancelled;
    if (cancelled || run_cancelled) return {CodingAgentOutcome::Kind::Cancelled, {}, std::nullopt};
    if (result_text) {
        const std::string_view trimmed = text::trim(*result_text);
        if (!trimmed.empty()) return {CodingAgentOutcome::Kind::Completed, std::string(trimmed), result_cost};
    }
    if (error_message) return {CodingAgentOutcome::Kind::Failed, *error_message, std::nullopt};
    if (tool_result && !*tool_result)
        return {CodingAgentOutcome::Kind::Failed, tool_result->error().display(), std::nullopt};
    return {CodingAgentOutcome::Kind::Failed, std::string(kAgentNoResult), std::nullopt};
}

std::optional<bool> CodingAgent::ask_approval(const std::pair<std::string, std::string>& risk) {
    auto [token, pending] = approvals_.open();
    emit({{"kind", "approval"}, {"token", token}, {"command", risk.first}, {"reason", risk.second}});
    services_.clock->sleep_for(kApprovalWait, pending->answered());
    std::optional<bool> answer = pending->answer();
    if (!answer) approvals_.close(token);
    return answer;
}

std::expected<void, std::string> CodingAgent::approve(std::string_view calling_label, const std::string& token,
                                                      bool approved) {
    if (calling_label != window::kLarkComputer) return std::unexpected(std::string(kApproveWrongWindow));
    if (!approvals_.answer(token, approved)) {
        log::info("[lark-computer] 审批 token={} 已失效（超时/重复）", token);
        return {};
    }
    log::info("[lark-computer] 审批 token={} approved={}", token, approved);
    return {};
}

}  // namespace qm::agent
