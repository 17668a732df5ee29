// The Coordinator's entry points that the command line, the tray and the hotkey supervisors call: dictation,
// the QA panel, the hotkey supervisors and the tray's style switch.
#include "coordinator/coordinator.hpp"
#include "coordinator/dictation/qa_begin.hpp"
#include "coordinator/dictation/qa_session.hpp"
#include "core/error.hpp"
#include "framework/event_names.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

framework::WindowConfig qa_window_config() {
    framework::WindowConfig config;
    config.label = std::string(window::kQa);
    config.url = "index.html?window=qa";
    config.title = "青禾智语输入法问答";
    config.size = {380, 440};
    config.resizable = false;
    config.decorations = false;
    config.transparent = true;
    config.always_on_top = true;
    config.skip_taskbar = true;
    config.visible = false;
    config.focus = false;
    return config;
}

TextStatus Coordinator::set_default_polish_mode(const framework::AppHandle& app, prefs::PolishMode mode) {
    auto host = services_.shell->style_change_host(app);
    stylepacks::StyleContext ctx{*preferences, *style_packs, *host};
    if (auto done = stylepacks::set_default_polish_mode(ctx, mode); !done)
        return std::unexpected(done.error().message());
    return {};
}

TextStatus Coordinator::start_dictation() { return services_.dictation->start(); }

TextStatus Coordinator::stop_dictation() { return services_.dictation->stop(); }

void Coordinator::cancel_dictation() { services_.dictation->cancel(); }

void Coordinator::toggle_qa_panel() {
    std::lock_guard lock(qa_toggle_mutex_);
    const bool visible = qa_state.with([](const QaState& q) { return q.panel_visible; });
    log::info("[coord] QA hotkey edge (panel_visible={})", visible);
    if (visible)
        qa_window_dismiss(*this);
    else
        show_qa_panel(*this);
}

void Coordinator::spawn_hotkey_supervisor(hotkeys::HotkeySupervisor supervisor) {
    services_.hotkeys->spawn_supervisor(supervisor);
}
void Coordinator::shutdown_hotkey_listener() { services_.hotkeys->shutdown_listener(); }
void Coordinator::release_hotkey_manager_on_main_thread() { services_.hotkeys->release_manager_on_main_thread(); }
void Coordinator::refresh_combo_hotkey_registration() { services_.hotkeys->refresh_combo_registration(); }
void Coordinator::refresh_translation_hotkey_registration() { services_.hotkeys->refresh_translation_registration(); }
void Coordinator::refresh_action_hotkey_registration(int kind) { services_.hotkeys->refresh_action_registration(kind); }

}  // namespace qm::coord
