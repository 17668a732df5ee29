// The hotkey service's actions: what each action hotkey asks of the consumers (the style switch, the clipboard
// reply, the case picker, the capsule or the main window), and the tray refresh after a style change.
#include "hotkeys/hotkey_service.hpp"
#include "hotkeys/hotkey_service_parts.hpp"
#include "logging/logger.hpp"

namespace qm::hotkeys {

using parts::run_on_main;

std::string_view action_hotkey_kind_name(ActionHotkeyKind kind) {
    switch (kind) {
        case ActionHotkeyKind::SwitchStyle: return "SwitchStyle";
        case ActionHotkeyKind::OpenApp: return "OpenApp";
        case ActionHotkeyKind::ClipboardReply: return "ClipboardReply";
        case ActionHotkeyKind::Case: return "Case";
    }
    return "";
}

void HotkeyService::handle_action_hotkey(ActionHotkeyKind kind) {
    auto& consumers = host_.consumers();
    switch (kind) {
        case ActionHotkeyKind::SwitchStyle: consumers.switch_style(); return;
        case ActionHotkeyKind::ClipboardReply: consumers.start_clipboard_reply(); return;
        case ActionHotkeyKind::Case: {
            if (auto app = host_.app_handle()) (void)consumers.open_case_picker(app);
            return;
        }
        case ActionHotkeyKind::OpenApp: {
            auto state = consumers.last_capsule_state();
            if (state && (*state == CapsuleStateKind::Recording || *state == CapsuleStateKind::Transcribing ||
                          *state == CapsuleStateKind::Polishing)) {
                if (host_.preferences_snapshot().showCapsule) {
                    if (auto app = host_.app_handle()) {
                        auto generation = host_.flags().capsule_generation.load();
                        if (auto r = consumers.post_capsule_reveal(app, generation, *state); !r)
                            log::warn("[capsule] manual reveal dispatch failed: {}", r.error().message());
                        return;
                    }
                    log::warn("[capsule] manual reveal skipped: AppHandle unavailable");
                }
            }
            if (auto app = host_.app_handle())
                run_on_main(app, [self = shared_from_this(), app] {
                    self->host_.consumers().bring_main_window_forward(app);
                });
            return;
        }
    }
}

void HotkeyService::refresh_tray_after_style_change() {
    auto app = host_.app_handle();
    if (!app) return;
    run_on_main(app, [self = shared_from_this(), app] {
        if (auto r = self->host_.consumers().refresh_tray_menu(app); !r)
            log::warn("[tray] refresh after style change failed: {}", r.error().message());
    });
}

}  // namespace qm::hotkeys
