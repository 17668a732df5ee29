// The voice coding agent: the run of one job under the command guard, the approval window's events and
// commands, the pending approvals, and the voice command that ties them to the end of an operating dictation.
#include "coordinator/dictation/voice_agent.hpp"

#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "coding_agent/cli_agent.hpp"
#include "coding_agent/guard.hpp"
#include "coding_agent/opencode_agent.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "logging/logger.hpp"
#include "platform/child_process.hpp"

namespace qm::coord {

namespace {

using agent::AgentEvent;
using agent::PermissionMode;
using namespace std::chrono_literals;

constexpr std::uint64_t kAgentTimeoutSecs = 300;
constexpr double kAgentBudgetUsd = 2.0;
constexpr std::uint64_t kAgentIdleDelayMs = 2000;

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kRiskPatterns = {{
    {"rm -rf", "递归强制删除"},
    {"rm -fr", "递归强制删除"},
    {"sudo ", "提权执行"},
    {"git push --force", "强制推送会覆盖远端历史"},
    {"git push -f", "强制推送会覆盖远端历史"},
    {"git reset --hard", "硬重置会丢弃未提交改动"},
    {"git clean -fd", "强制清理未跟踪文件"},
    {"git clean -f -d", "强制清理未跟踪文件"},
    {"mkfs", "格式化文件系统"},
    {"dd if=", "裸盘写入"},
    {":(){", "fork 炸弹"},
    {"shutdown", "关机"},
    {"reboot", "重启"},
    {"> /dev/sd", "直接写入块设备"},
    {"| sh", "管道执行远程脚本"},
    {"|sh", "管道执行远程脚本"},
    {"| bash", "管道执行远程脚本"},
    {"|bash", "管道执行远程脚本"},
    {"chmod -r 777 /", "危险的全局权限修改"},
    {"chown -r", "递归改所有权"},
}};
constexpr std::array<std::string_view, 7> kBlockMarkers = {"denied", "permission", "not allowed", "blocked",
                                                           "拒绝",   "权限",       "被拦"};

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

// One approval being waited for: the answer and the signal that it arrived.
struct PendingApproval {
    std::mutex mutex;
    std::optional<bool> answer;
    std::stop_source answered;
};

std::mutex g_approvals_mutex;
std::map<std::string, std::shared_ptr<PendingApproval>>& approvals() {
    static std::map<std::string, std::shared_ptr<PendingApproval>> table;
    return table;
}

std::shared_ptr<PendingApproval> take_approval(const std::string& token) {
    std::lock_guard lock(g_approvals_mutex);
    auto it = approvals().find(token);
    if (it == approvals().end()) return nullptr;
    auto entry = std::move(it->second);
    approvals().erase(it);
    return entry;
}

// The run as an AI task of the Coordinator: marked while it runs, so that the AI-task cancel (the Escape of the
// capsule) reaches it too. Every use of the AI-task flags by the agent is here.
class AgentAiTask {
public:
    // The agent's run takes the AI task over from one still running (the user's voice command is the newer ask).
    explicit AgentAiTask(Coordinator& c) : c_(c), generation_(c.ai_task.take_over()) {}
    ~AgentAiTask() { c_.ai_task.finish(generation_); }
    // The AI task was cancelled (or taken over by a newer one).
    bool cancelled() const { return !c_.ai_task.current(generation_); }

private:
    Coordinator& c_;
    std::uint64_t generation_ = 0;
};

std::optional<std::string> configured_executable(const prefs::Preferences& prefs) {
    if (!prefs.codingAgentExe) return std::nullopt;
    const std::string_view trimmed = text::trim(*prefs.codingAgentExe);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The approved guarded commands with their aliases, in request order.
std::vector<std::string> approved_guarded_commands(const std::vector<std::string>& approved) {
    std::vector<std::string> out;
    for (const auto& command : approved) {
        std::vector<std::string> spellings = agent::guard_command_aliases(command);
        if (spellings.empty()) spellings.push_back(command);
        for (auto& s : spellings)
            if (agent::claude_bash_deny_pattern(s)) out.push_back(std::move(s));
    }
    return out;
}

// Writes the guard settings file of a CLI run; its path, or none (logged) when it cannot be written.
std::optional<std::filesystem::path> write_guard_settings(PermissionMode mode, const std::vector<std::string>& approved_patterns) {
    nlohmann::ordered_json deny = nlohmann::ordered_json::array();
    for (const auto& rule : agent::claude_disallowed_tools())
        if (std::find(approved_patterns.begin(), approved_patterns.end(), rule) == approved_patterns.end())
            deny.push_back(rule);
    nlohmann::ordered_json settings = {
        {"permissions", {{"defaultMode", agent::permission_mode_text(mode)}, {"deny", std::move(deny)}}}};
    std::string text;
    try {
        text = settings.dump(2);
    } catch (const std::exception& e) {
        log::warn("[lark-computer] 序列化护栏配置失败: {}", e.what());
        return std::nullopt;
    }
    std::error_code ec;
    const std::filesystem::path path =
        std::filesystem::temp_directory_path(ec) / ("wordlark-lark-computer-guard-" + std::string(uuid_v4()) + ".json");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (ec || !out) {
        log::warn("[lark-computer] 写护栏配置失败: {}", ec ? ec.message() : std::string("write failed: ") + path.string());
        std::filesystem::remove(path, ec);
        return std::nullopt;
    }
    return path;
}

// The dictation's cancel request (and the AI-task cancel) sets the run's stop flag; checked at once and every 120 ms.
void watch_agent_cancel(Coordinator& c, const agent::StopFlag& stop, const AgentAiTask& task, std::stop_token done) {
    while (!stop->load() && !done.stop_requested()) {
        if (task.cancelled()) {
            stop->store(true);
            return;
        }
        if (c.state.with([](const DictationSessionState& s) { return s.cancel_requested; })) {
            stop->store(true);
            return;
        }
        c.clock().sleep_for(120ms, done);
    }
}

void end_agent_session(Coordinator& c) {
    c.state.with([](DictationSessionState& s) {
        s.phase = DictationPhase::Idle;
        s.front_window_title.reset();
    });
}

void show_lark_computer_window(Coordinator& c) {
    const framework::AppHandle app = c.app_handle();
    if (!app) return;
    std::optional<framework::Window> window = app.get_window(kLarkComputerLabel);
    if (!window) {
        auto built = app.create_window(lark_computer_window_config());
        if (!built) {
            log::warn("[lark-computer] create window failed: {}", built.error().message());
            return;
        }
        window = *built;
    }
    (void)window->show();
}

}  // namespace

framework::WindowConfig lark_computer_window_config() {
    framework::WindowConfig config;
    config.label = std::string(kLarkComputerLabel);
    config.url = "index.html?window=lark-computer";
    config.title = "Lark Computer";
    config.size = {420, 560};
    config.always_on_top = true;
    config.visible = false;
    config.focus = false;
    return config;
}

void emit_lark_computer_event(Coordinator& c, const nlohmann::json& payload) {
    if (framework::AppHandle app = c.app_handle()) (void)app.emit_to(kLarkComputerLabel, kLarkComputerEvent, payload);
}

std::optional<std::pair<std::string, std::string>> blocked_risk(std::string_view text) {
    const std::string lower = text::ascii_lower(text);
    bool marked = false;
    for (auto marker : kBlockMarkers) marked = marked || lower.find(marker) != std::string::npos;
    if (!marked) return std::nullopt;
    for (const auto& [pattern, reason] : kRiskPatterns)
        if (lower.find(pattern) != std::string::npos) return std::make_pair(std::string(pattern), std::string(reason));
    return std::nullopt;
}

AgentRunOutcome run_coding_agent(Coordinator& c, const AgentRunRequest& request) {
    const prefs::Preferences prefs = c.preferences_snapshot();
    const bool opencode = text::trim(prefs.codingAgentProvider) == "opencode-cli";
    const std::optional<std::string> executable = configured_executable(prefs);
    const std::vector<std::string> approved = approved_guarded_commands(request.approved_commands);

    agent::AgentRunOptions options;
    options.max_budget_usd = kAgentBudgetUsd;
    options.label = "lark-computer";
    options.prompt = request.prompt;
    if (request.work_dir) options.work_dir = std::filesystem::path(*request.work_dir);
    options.model = request.model;
    options.timeout_secs = kAgentTimeoutSecs;
    options.persist_session = true;
    options.continue_session = request.continue_session;
    options.permission_mode = request.permission_mode;

    auto channel = std::make_shared<agent::AgentEventChannel>();
    agent::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::filesystem::path> guard_file;
    std::function<std::expected<void, agent::AgentRunError>()> tool;
    if (opencode) {
        std::string config;
        try {
            config = agent::opencode_permission_config(approved).dump();
        } catch (const std::exception& e) {
            log::warn("[lark-computer] 序列化 OpenCode 护栏配置失败: {}", e.what());
            return {AgentRunOutcome::Kind::Failed, std::string(kGuardWriteFailed), std::nullopt};
        }
        tool = [exe = executable.value_or("opencode"), options, config, channel, stop] {
            return agent::run_opencode_agent(exe, options, config, *channel, stop);
        };
    } else {
        std::vector<std::string> patterns;
        for (const auto& command : approved) patterns.push_back(*agent::claude_bash_deny_pattern(command));
        guard_file = write_guard_settings(request.permission_mode, patterns);
        if (!guard_file) return {AgentRunOutcome::Kind::Failed, std::string(kGuardWriteFailed), std::nullopt};
        options.settings_path = *guard_file;
        options.allowed_tools = {"Bash", "Read", "Edit", "Write", "Glob", "Grep", "WebSearch"};
        options.allowed_tools.insert(options.allowed_tools.end(), patterns.begin(), patterns.end());
        tool = [exe = executable.value_or("claude"), options, channel, stop] {
            return agent::run_claude_agent(exe, options, *channel, stop);
        };
    }

    AgentAiTask ai_task(c);
    std::optional<std::expected<void, agent::AgentRunError>> tool_result;
    std::thread tool_thread([&] { tool_result = tool(); });
    std::stop_source watcher_done;
    std::thread watcher([&c, stop, &ai_task, done = watcher_done.get_token()] { watch_agent_cancel(c, stop, ai_task, done); });

    std::optional<std::string> result_text;
    std::optional<double> result_cost;
    std::optional<std::string> error_message;
    bool cancelled = false;
    while (auto event = channel->receive()) {
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, AgentEvent::Started>) {
                    emit_lark_computer_event(c, {{"kind", "started"}});
                } else if constexpr (std::is_same_v<T, AgentEvent::TextDelta>) {
                    emit_lark_computer_event(c, {{"kind", "delta"}, {"text", e.text}});
                } else if constexpr (std::is_same_v<T, AgentEvent::ToolUse>) {
                    emit_lark_computer_event(c, {{"kind", "tool"}, {"name", e.name}});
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
    stop->store(true);
    watcher_done.request_stop();
    watcher.join();
    if (guard_file) {
        std::error_code ec;
        std::filesystem::remove(*guard_file, ec);
    }

    const bool task_cancelled = tool_result && !*tool_result && tool_result->error().kind == agent::AgentRunError::Kind::Cancelled;
    if (cancelled || task_cancelled) return {AgentRunOutcome::Kind::Cancelled, {}, std::nullopt};
    if (result_text) {
        const std::string_view trimmed = text::trim(*result_text);
        if (!trimmed.empty()) return {AgentRunOutcome::Kind::Completed, std::string(trimmed), result_cost};
    }
    if (error_message) return {AgentRunOutcome::Kind::Failed, *error_message, std::nullopt};
    if (tool_result && !*tool_result) return {AgentRunOutcome::Kind::Failed, tool_result->error().display(), std::nullopt};
    return {AgentRunOutcome::Kind::Failed, std::string(kAgentNoResult), std::nullopt};
}

std::optional<std::string> snapshot_worktree_before_agent(const std::filesystem::path& folder) {
    platform::ChildCommand git;
    git.program = "git";
    git.args = {"-C", folder.string(), "stash", "create", "wordlark-agent-pre-run"};
    git.stdin_mode = platform::ChildStdio::Null;
    auto child = platform::ChildProcess::spawn(git);
    if (!child) return std::nullopt;
    std::string out;
    while (auto line = (*child)->read_stdout_line()) out += *line + "\n";
    (void)(*child)->read_stderr_to_end();
    if (!(*child)->wait().success()) return std::nullopt;
    const std::string name(text::trim(utf::sanitize_utf8(out)));
    if (name.empty()) return std::nullopt;
    return name;
}

std::expected<void, std::string> lark_computer_approve(std::string_view calling_label, const std::string& token,
                                                       bool approved) {
    if (calling_label != kLarkComputerLabel) return std::unexpected(std::string(kApproveWrongWindow));
    std::shared_ptr<PendingApproval> entry = take_approval(token);
    if (!entry) {
        log::info("[lark-computer] 审批 token={} 已失效（超时/重复）", token);
        return {};
    }
    {
        std::lock_guard lock(entry->mutex);
        entry->answer = approved;
    }
    entry->answered.request_stop();
    log::info("[lark-computer] 审批 token={} approved={}", token, approved);
    return {};
}

void lark_computer_window_dismiss(Coordinator& c) {
    c.agent_window.store(false);
    if (framework::AppHandle app = c.app_handle())
        if (auto window = app.get_window(kLarkComputerLabel)) (void)window->hide();
}

std::expected<void, std::string> run_voice_agent_command(Coordinator& c, const std::string& instruction,
                                                         std::uint64_t elapsed_ms) {
    log::info("[coord] Cloud Agent 语音：指令 {} 字", utf::count_scalars(instruction));
    emit_capsule_state(c, CapsuleState::Polishing, 0.0f, elapsed_ms, std::string("Agent 处理中…"), std::nullopt);
    const bool was_open = c.agent_window.exchange(true);
    show_lark_computer_window(c);
    emit_lark_computer_event(c, {{"kind", "user"}, {"text", instruction}, {"fresh", !was_open}});

    auto report = [&](const AgentRunOutcome& outcome) -> std::expected<void, std::string> {
        end_agent_session(c);
        std::expected<void, std::string> result;
        switch (outcome.kind) {
            case AgentRunOutcome::Kind::Completed: {
                log::info("[coord] Cloud Agent 语音：返回 {} 字", utf::count_scalars(outcome.text));
                const bool finite = outcome.cost_usd && std::isfinite(*outcome.cost_usd);
                emit_lark_computer_event(c, {{"kind", "complete"},
                                             {"text", outcome.text},
                                             {"costUsd", finite ? nlohmann::json(*outcome.cost_usd) : nlohmann::json()}});
                emit_capsule_state(c, CapsuleState::Done, 0.0f, elapsed_ms, outcome.text, std::nullopt);
                break;
            }
            case AgentRunOutcome::Kind::Failed:
                log::warn("[coord] Cloud Agent 语音失败: {}", outcome.text);
                emit_lark_computer_event(c, {{"kind", "error"}, {"message", outcome.text}});
                emit_capsule_state(c, CapsuleState::Error, 0.0f, elapsed_ms, outcome.text, std::nullopt);
                result = std::unexpected(std::string("voice agent failed"));
                break;
            case AgentRunOutcome::Kind::Cancelled:
                log::info("[coord] Cloud Agent 语音已取消");
                emit_lark_computer_event(c, {{"kind", "cancelled"}});
                emit_capsule_state(c, CapsuleState::Cancelled, 0.0f, elapsed_ms, std::nullopt, std::nullopt);
                result = std::unexpected(std::string("voice agent cancelled"));
                break;
        }
        schedule_capsule_idle(c, kAgentIdleDelayMs);
        return result;
    };

    const prefs::Preferences prefs = c.preferences_snapshot();
    // The work folder: the setting, else the home folder. It must exist: without one the tool would work in
    // this program's own current folder.
    std::optional<std::string> work_dir;
    if (prefs.codingAgentWorkdir && !text::trim(*prefs.codingAgentWorkdir).empty())
        work_dir = *prefs.codingAgentWorkdir;
    else if (const char* home = std::getenv("HOME"); home && *home)
        work_dir = std::string(home);
    std::error_code ec;
    if (!work_dir || !std::filesystem::is_directory(*work_dir, ec)) {
        const std::string message = work_dir ? "Agent 工作目录不存在：" + *work_dir
                                             : std::string("未设置 Agent 工作目录，请先在设置中选择");
        return report({AgentRunOutcome::Kind::Failed, message, std::nullopt});
    }
    if (auto stash = snapshot_worktree_before_agent(*work_dir))
        log::info("[lark-computer] 运行前 git 快照 {}（git stash apply 可回滚）", *stash);

    PermissionMode mode = PermissionMode::AcceptEdits;
    const std::string_view mode_text = text::trim(prefs.codingAgentPermissionMode);
    if (mode_text == "plan")
        mode = PermissionMode::Plan;
    else if (mode_text == "default")
        mode = PermissionMode::Default;
    else if (mode_text == "bypassPermissions")
        log::warn("[lark-computer] 语音 Agent 路径禁止 bypassPermissions，已降级为 acceptEdits（保留护栏）");

    AgentRunRequest request;
    request.work_dir = work_dir;
    request.model = prefs.codingAgentModel && !text::trim(*prefs.codingAgentModel).empty() ? *prefs.codingAgentModel
                                                                                            : std::string("sonnet");
    request.prompt = std::string(kTaskPrompt) + instruction;
    request.permission_mode = mode;
    request.continue_session = was_open;
    AgentRunOutcome outcome = run_coding_agent(c, request);

    if (outcome.kind != AgentRunOutcome::Kind::Cancelled) {
        if (auto risk = blocked_risk(outcome.text)) {
            const std::string token = uuid_v4();
            auto entry = std::make_shared<PendingApproval>();
            {
                std::lock_guard lock(g_approvals_mutex);
                approvals()[token] = entry;
            }
            emit_lark_computer_event(
                c, {{"kind", "approval"}, {"token", token}, {"command", risk->first}, {"reason", risk->second}});
            c.clock().sleep_for(kApprovalWait, entry->answered.get_token());
            std::optional<bool> answer;
            {
                std::lock_guard lock(entry->mutex);
                answer = entry->answer;
            }
            if (!answer) (void)take_approval(token);
            if (answer && *answer) {
                log::info("[lark-computer] 审批通过，放行高风险模式后重跑：{}", risk->first);
                request.approved_commands = {risk->first};
                outcome = run_coding_agent(c, request);
            }
        }
    }
    return report(outcome);
}

}  // namespace qm::coord
