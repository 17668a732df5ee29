// The coding agent's voice command: the capsule, the window and the cancel around one run of the coding agent.
#include "coordinator/dictation/coding_agent_voice.hpp"

#include <cmath>
#include <stop_token>
#include <thread>

#include "coding_agent/risk.hpp"
#include "coding_agent/snapshot.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "framework/event_names.hpp"
#include "logging/logger.hpp"
#include "platform/known_folders.hpp"

namespace qm::coord {

namespace {

using agent::CodingAgentOutcome;
using agent::PermissionMode;

constexpr std::uint64_t kAgentIdleDelayMs = 2000;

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

agent::CodingAgentTool configured_tool(const prefs::Preferences& prefs) {
    agent::CodingAgentTool tool;
    tool.opencode = text::trim(prefs.codingAgentProvider) == "opencode-cli";
    if (prefs.codingAgentExe) {
        const std::string_view trimmed = text::trim(*prefs.codingAgentExe);
        if (!trimmed.empty()) tool.executable = std::string(trimmed);
    }
    return tool;
}

void end_agent_session(Coordinator& c) {
    c.state.with([](DictationSessionState& s) {
        s.phase = DictationPhase::Idle;
        s.front_window_title.reset();
    });
}

void show_coding_agent_window(Coordinator& c) {
    const framework::AppHandle app = c.app_handle();
    if (!app) return;
    std::optional<framework::Window> window = app.get_window(window::kLarkComputer);
    if (!window) {
        auto built = app.create_window(coding_agent_window_config());
        if (!built) {
            log::warn("[lark-computer] create window failed: {}", built.error().message());
            return;
        }
        window = *built;
    }
    (void)window->show();
}

}  // namespace

framework::WindowConfig coding_agent_window_config() {
    framework::WindowConfig config;
    config.label = std::string(window::kLarkComputer);
    config.url = "index.html?window=lark-computer";
    config.title = "Lark Computer";
    config.size = {420, 560};
    config.always_on_top = true;
    config.visible = false;
    config.focus = false;
    return config;
}

void emit_coding_agent_event(const Coordinator& c, const nlohmann::json& payload) {
    if (framework::AppHandle app = c.app_handle())
        (void)app.emit_to(window::kLarkComputer, event::kLarkComputerEvent, payload);
}

agent::CodingAgentOutcome run_coding_agent(Coordinator& c, const agent::CodingAgentRequest& request) {
    const agent::CodingAgentTool tool = configured_tool(c.preferences_snapshot());
    AgentAiTask ai_task(c);
    std::stop_source run_stop;
    std::thread watcher([&c, run_stop, &ai_task] { watch_cancel(c, run_stop, [&] { return ai_task.cancelled(); }); });
    CodingAgentOutcome outcome = c.coding_agent().run(tool, request, run_stop.get_token());
    run_stop.request_stop();
    watcher.join();
    return outcome;
}

void dismiss_coding_agent_window(Coordinator& c) {
    c.coding_agent().close_window();
    if (framework::AppHandle app = c.app_handle())
        if (auto window = app.get_window(window::kLarkComputer)) (void)window->hide();
}

TextStatus run_voice_agent_command(Coordinator& c, const std::string& instruction, std::uint64_t elapsed_ms) {
    agent::CodingAgent& coding_agent = c.coding_agent();
    log::info("[coord] Cloud Agent 语音：指令 {} 字", utf::count_scalars(instruction));
    emit_capsule_state(c, CapsuleState::Polishing, 0.0f, elapsed_ms, std::string("Agent 处理中…"), std::nullopt);
    const bool was_open = coding_agent.open_window();
    show_coding_agent_window(c);
    coding_agent.emit({{"kind", "user"}, {"text", instruction}, {"fresh", !was_open}});

    auto report = [&](const CodingAgentOutcome& outcome) -> TextStatus {
        end_agent_session(c);
        TextStatus result;
        switch (outcome.kind) {
            case CodingAgentOutcome::Kind::Completed: {
                log::info("[coord] Cloud Agent 语音：返回 {} 字", utf::count_scalars(outcome.text));
                const bool finite = outcome.cost_usd && std::isfinite(*outcome.cost_usd);
                coding_agent.emit({{"kind", "complete"},
                                   {"text", outcome.text},
                                   {"costUsd", finite ? nlohmann::json(*outcome.cost_usd) : nlohmann::json()}});
                emit_capsule_state(c, CapsuleState::Done, 0.0f, elapsed_ms, outcome.text, std::nullopt);
                break;
            }
            case CodingAgentOutcome::Kind::Failed:
                log::warn("[coord] Cloud Agent 语音失败: {}", outcome.text);
                coding_agent.emit({{"kind", "error"}, {"message", outcome.text}});
                emit_capsule_state(c, CapsuleState::Error, 0.0f, elapsed_ms, outcome.text, std::nullopt);
                result = std::unexpected(std::string("voice agent failed"));
                break;
            case CodingAgentOutcome::Kind::Cancelled:
                log::info("[coord] Cloud Agent 语音已取消");
                coding_agent.emit({{"kind", "cancelled"}});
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
    else if (auto home = platform::home_dir())
        work_dir = home->string();
    std::error_code ec;
    if (!work_dir || !std::filesystem::is_directory(*work_dir, ec)) {
        const std::string message = work_dir ? "Agent 工作目录不存在：" + *work_dir
                                             : std::string("未设置 Agent 工作目录，请先在设置中选择");
        return report({CodingAgentOutcome::Kind::Failed, message, std::nullopt});
    }
    {
        // The session's cancel ends a git that does not answer; the run below then ends as cancelled.
        std::stop_source snapshot_stop;
        std::thread watcher([&c, snapshot_stop] { watch_cancel(c, snapshot_stop); });
        const auto stash = agent::snapshot_worktree_before_agent(*work_dir, snapshot_stop.get_token());
        const bool cancelled = snapshot_stop.stop_requested();  // only the watcher stops it before this line
        snapshot_stop.request_stop();
        watcher.join();
        if (stash) log::info("[lark-computer] 运行前 git 快照 {}（git stash apply 可回滚）", *stash);
        // A cancel during the snapshot ends the command here: the tool is never started.
        if (cancelled) return report({CodingAgentOutcome::Kind::Cancelled, {}, std::nullopt});
    }

    PermissionMode mode = PermissionMode::AcceptEdits;
    const std::string_view mode_text = text::trim(prefs.codingAgentPermissionMode);
    if (mode_text == "plan")
        mode = PermissionMode::Plan;
    else if (mode_text == "default")
        mode = PermissionMode::Default;
    else if (mode_text == "bypassPermissions")
        log::warn("[lark-computer] 语音 Agent 路径禁止 bypassPermissions，已降级为 acceptEdits（保留护栏）");

    agent::CodingAgentRequest request;
    request.work_dir = work_dir;
    request.model = prefs.codingAgentModel && !text::trim(*prefs.codingAgentModel).empty() ? *prefs.codingAgentModel
                                                                                            : std::string("sonnet");
    request.prompt = agent::coding_agent_task_prompt(instruction);
    request.permission_mode = mode;
    request.continue_session = was_open;
    CodingAgentOutcome outcome = run_coding_agent(c, request);

    if (outcome.kind != CodingAgentOutcome::Kind::Cancelled) {
        if (auto risk = agent::blocked_risk(outcome.text)) {
            const std::optional<bool> answer = coding_agent.ask_approval(*risk);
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
