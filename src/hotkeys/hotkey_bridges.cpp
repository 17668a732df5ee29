// The hotkey service's bridge threads: each reads one listener's events and calls the consumers (the dictation
// session, the QA panel, the translation flag, the actions). Shortcut recording silences every bridge.
#include "framework/runtime.hpp"
#include "hotkeys/hotkey_service.hpp"
#include "hotkeys/hotkey_service_parts.hpp"
#include "hotkeys/named_thread.hpp"
#include "logging/logger.hpp"

namespace qm::hotkeys {

using parts::modifier_only;

namespace {

BridgeKind action_bridge_kind(ActionHotkeyKind kind) {
    switch (kind) {
        case ActionHotkeyKind::SwitchStyle: return BridgeKind::SwitchStyle;
        case ActionHotkeyKind::OpenApp: return BridgeKind::OpenApp;
        case ActionHotkeyKind::ClipboardReply: return BridgeKind::ClipboardReply;
        case ActionHotkeyKind::Case: return BridgeKind::Case;
    }
    return BridgeKind::Case;
}

// Counts a bridge's message as dealt with once its turn of the loop ends, whether it was handled or dropped.
struct Dealt {
    std::atomic<std::uint64_t>& count;
    ~Dealt() { ++count; }
};

std::string_view action_bridge_thread(ActionHotkeyKind kind) {
    switch (kind) {
        case ActionHotkeyKind::SwitchStyle: return "wordlark-switch-style-hotkey-bridge";
        case ActionHotkeyKind::OpenApp: return "wordlark-open-app-hotkey-bridge";
        case ActionHotkeyKind::ClipboardReply: return "medical-clipboard-reply-hotkey-bridge";
        case ActionHotkeyKind::Case: return "medical-case-hotkey-bridge";
    }
    return "";
}

}  // namespace

// A bridge counts as running from the moment it is asked for until its loop has ended.
void HotkeyService::spawn_bridge(std::string_view name, BridgeKind kind, std::function<void()> body) {
    auto& counter = bridges_[static_cast<int>(kind)];
    ++counter;
    auto err = spawn_named_thread(name, [&counter, body = std::move(body)] {
        body();
        --counter;
    });
    if (err) --counter;
}

void HotkeyService::start_dictation_bridge(Receiver<HookEvent> rx) {
    auto shared_rx = std::make_shared<Receiver<HookEvent>>(std::move(rx));
    spawn_bridge("wordlark-hotkey-bridge", BridgeKind::Dictation, [self = shared_from_this(), shared_rx] {
        auto flags = self->host_.flags();
        while (auto e = shared_rx->recv()) {
            const Dealt dealt{self->bridged_[static_cast<int>(BridgeKind::Dictation)]};
            if (flags.shortcut_recording.load()) continue;
            auto& consumers = self->host_.consumers();
            switch (*e) {
                case HookEvent::TriggerPressed: consumers.handle_hotkey_pressed(); break;
                case HookEvent::TriggerReleased: consumers.handle_hotkey_released(); break;
                case HookEvent::Escape: self->cancel_dictation(); break;
                case HookEvent::TranslationKeyPressed: {
                    auto t = self->host_.preferences_snapshot().translationHotkey;
                    if (is_bare_shift(t) || modifier_only(t)) self->note_translation_modifier();
                    break;
                }
                case HookEvent::QaTriggerPressed: consumers.toggle_qa_panel(); break;
            }
        }
    });
}

void HotkeyService::start_combo_bridge(Receiver<ComboKeyState> rx, BridgeKind kind) {
    auto shared_rx = std::make_shared<Receiver<ComboKeyState>>(std::move(rx));
    spawn_bridge(kind == BridgeKind::SideCombo ? "wordlark-side-combo-bridge" : "wordlark-combo-hotkey-bridge", kind,
                 [self = shared_from_this(), shared_rx, kind] {
                     auto flags = self->host_.flags();
                     while (auto e = shared_rx->recv()) {
                         const Dealt dealt{self->bridged_[static_cast<int>(kind)]};
                         if (flags.shortcut_recording.load()) continue;
                         if (*e == ComboKeyState::Pressed) self->host_.consumers().handle_hotkey_pressed();
                         else self->host_.consumers().handle_hotkey_released();
                     }
                 });
}

void HotkeyService::start_qa_bridge(Receiver<QaSignal> rx) {
    auto shared_rx = std::make_shared<Receiver<QaSignal>>(std::move(rx));
    spawn_bridge("wordlark-qa-hotkey-bridge", BridgeKind::Qa, [self = shared_from_this(), shared_rx] {
        auto flags = self->host_.flags();
        while (shared_rx->recv()) {
            const Dealt dealt{self->bridged_[static_cast<int>(BridgeKind::Qa)]};
            if (flags.shortcut_recording.load()) continue;
            // Each toggle is its own task; the bridge does not wait for it.
            framework::async_runtime().spawn_blocking([self] { self->host_.consumers().toggle_qa_panel(); });
        }
    });
}

void HotkeyService::start_translation_bridge(Receiver<ComboKeyState> rx) {
    auto shared_rx = std::make_shared<Receiver<ComboKeyState>>(std::move(rx));
    spawn_bridge("wordlark-translation-hotkey-bridge", BridgeKind::Translation, [self = shared_from_this(), shared_rx] {
        auto flags = self->host_.flags();
        while (auto e = shared_rx->recv()) {
            const Dealt dealt{self->bridged_[static_cast<int>(BridgeKind::Translation)]};
            if (flags.shortcut_recording.load()) continue;
            if (*e == ComboKeyState::Pressed) self->note_translation_modifier();
        }
    });
}

void HotkeyService::start_action_bridge(Receiver<ComboKeyState> rx, ActionHotkeyKind kind) {
    auto shared_rx = std::make_shared<Receiver<ComboKeyState>>(std::move(rx));
    spawn_bridge(action_bridge_thread(kind), action_bridge_kind(kind), [self = shared_from_this(), shared_rx, kind] {
        auto flags = self->host_.flags();
        while (auto e = shared_rx->recv()) {
            const Dealt dealt{self->bridged_[static_cast<int>(action_bridge_kind(kind))]};
            if (*e == ComboKeyState::Released || flags.shortcut_recording.load()) continue;
            self->handle_action_hotkey(kind);
        }
    });
}

void HotkeyService::note_translation_modifier() {
    auto phase = host_.consumers().dictation_phase();
    if (phase != SessionPhase::Starting && phase != SessionPhase::Listening) return;
    host_.flags().translation.store(true);
    log::info("[coord] translation modifier seen during {}", session_phase_name(phase));
}

}  // namespace qm::hotkeys
