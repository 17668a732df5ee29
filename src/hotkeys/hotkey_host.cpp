#include "hotkeys/hotkey_host.hpp"

#include "framework/event_names.hpp"
#include "logging/logger.hpp"

namespace qm::hotkeys {

std::string_view session_phase_name(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::Idle: return "Idle";
        case SessionPhase::Starting: return "Starting";
        case SessionPhase::Listening: return "Listening";
        case SessionPhase::Processing: return "Processing";
        case SessionPhase::Inserting: return "Inserting";
    }
    return "Idle";
}

// The defaults: this build has no dictation session, QA panel or action features to hand the event to.
void HotkeyConsumers::handle_hotkey_pressed() { log::info("[hotkey] 听写快捷键按下（本版本没有听写功能）"); }
void HotkeyConsumers::handle_hotkey_released() { log::info("[hotkey] 听写快捷键松开（本版本没有听写功能）"); }
void HotkeyConsumers::cancel_session() {}
void HotkeyConsumers::show_ai_cancelled() { log::info("[hotkey] 已取消 AI 处理"); }
Status HotkeyConsumers::post_capsule_reveal(const framework::AppHandle&, std::uint64_t, CapsuleStateKind) {
    return fail("capsule is not available in this build");
}
void HotkeyConsumers::toggle_qa_panel() { log::info("[hotkey] QA 快捷键按下（本版本没有 QA 面板）"); }
void HotkeyConsumers::dismiss_qa_panel() {}
void HotkeyConsumers::switch_style() { log::info("[hotkey] 切换风格快捷键按下（本版本没有风格切换）"); }
void HotkeyConsumers::start_clipboard_reply() { log::info("[hotkey] 剪贴板回复快捷键按下（本版本没有剪贴板回复）"); }
Status HotkeyConsumers::open_case_picker(const framework::AppHandle&) {
    log::info("[hotkey] 案例快捷键按下（本版本没有案例库）");
    return {};
}
Status HotkeyConsumers::refresh_tray_menu(const framework::AppHandle&) { return {}; }
void HotkeyConsumers::bring_main_window_forward(const framework::AppHandle& app) {
    log::info("[hotkey] 打开应用快捷键按下");
    if (auto main = app.get_window(window::kMain)) {
        (void)main->show();
        (void)main->set_focus();
    }
}

}  // namespace qm::hotkeys
