// The hotkey service's core: creation, the shared helpers of its parts, inspection, release, shortcut recording,
// the AI cancel and the main window's keyboard path. The other parts are in hotkey_hook.cpp,
// hotkey_supervisors.cpp, hotkey_listeners.cpp, hotkey_bridges.cpp and hotkey_actions.cpp.
#include "hotkeys/hotkey_service.hpp"

#include "hotkeys/hotkey_service_parts.hpp"
#include "logging/logger.hpp"

namespace qm::hotkeys {

using parts::modifier_only;
using parts::run_on_main;

std::shared_ptr<HotkeyService> HotkeyService::create(HotkeyHost& host, std::shared_ptr<platform::KeyboardInput> input) {
    auto service = std::shared_ptr<HotkeyService>(new HotkeyService(host, std::move(input)));
    service->connection_lost_ =
        std::make_shared<const std::function<void()>>([weak = std::weak_ptr<HotkeyService>(service)] {
            if (auto self = weak.lock()) self->on_hotkey_connection_lost();
        });
    return service;
}

// The registered chords went with the display connection: the slots are emptied and the supervisors register
// them again, on a new connection, once the display is back.
void HotkeyService::on_hotkey_connection_lost() {
    for (RegistrationSlot* slot : {&combo_, &translation_, &qa_, &voice_, &actions_[0], &actions_[1], &actions_[2],
                                   &actions_[3]}) {
        std::shared_ptr<HotkeyForwardSlot> old;
        std::lock_guard lock(slot->mutex);
        old = std::move(slot->slot);
        if (old) release_hotkey_slot(*old);
    }
    if (stop_.stop_requested()) return;
    log::warn("[coord] registered hotkeys lost their display connection; registering them again");
    spawn_ready_supervisors();
}

HotkeyService::HotkeyService(HotkeyHost& host, std::shared_ptr<platform::KeyboardInput> input)
    : host_(host), input_(std::move(input)) {}

HotkeyService::~HotkeyService() { stop_.request_stop(); }

std::shared_ptr<platform::KeyboardInput> HotkeyService::input_ptr() {
    std::lock_guard lock(input_mutex_);
    if (!input_) input_ = platform::keyboard_input();
    return input_;
}

platform::KeyboardInput& HotkeyService::input() { return *input_ptr(); }

bool HotkeyService::sleep(std::chrono::milliseconds d) {
    if (stop_.stop_requested()) return false;
    host_.clock().sleep_for(d, stop_.get_token());
    return !stop_.stop_requested();
}

std::shared_ptr<KeyboardHookHandle> HotkeyService::hook_handle() const {
    std::lock_guard lock(hook_mutex_);
    return hook_;
}

bool HotkeyService::side_aware_combo_installed() const {
    std::lock_guard lock(side_mutex_);
    return side_aware_;
}

std::optional<platform::KeyCombination> HotkeyService::registered_combination(BridgeKind kind) const {
    const RegistrationSlot* slot = nullptr;
    switch (kind) {
        case BridgeKind::Combo: slot = &combo_; break;
        case BridgeKind::Qa: slot = &qa_; break;
        case BridgeKind::Translation: slot = &translation_; break;
        case BridgeKind::SwitchStyle:
        case BridgeKind::OpenApp:
        case BridgeKind::ClipboardReply:
        case BridgeKind::Case:
            slot = &actions_[static_cast<int>(kind) - static_cast<int>(BridgeKind::SwitchStyle)];
            break;
        default: return std::nullopt;
    }
    std::lock_guard lock(slot->mutex);
    if (!slot->slot) return std::nullopt;
    return slot->slot->combination();
}

// ---------------------------------------------------------------------------------------------------------------
// Release

// The hook is asked to end and its thread joined (waiting at most 1 s: a hook thread ends as soon as its loop
// sees the request).
void HotkeyService::shutdown_hotkey_listener() {
    std::shared_ptr<KeyboardHookHandle> hook;
    {
        std::lock_guard lock(hook_mutex_);
        if (!hook_) return;
        hook = std::move(hook_);
        hook->stop();
    }
    if (auto left = join_hook_threads(std::chrono::seconds(1)); left > 0)
        log::warn("[hotkey] {} keyboard hook thread(s) still running after the listener stopped", left);
}

void HotkeyService::release_slot(RegistrationSlot& slot) {
    auto release_here = [&slot] {
        std::shared_ptr<HotkeyForwardSlot> old;
        std::lock_guard lock(slot.mutex);
        old = std::move(slot.slot);
        if (old) release_hotkey_slot(*old);
    };
    auto app = host_.app_handle();
    if (!app) {
        release_here();
        return;
    }
    run_on_main(app, [self = shared_from_this(), release_here] { release_here(); });
}

void HotkeyService::release_qa_hotkey_registration() { release_slot(qa_); }
void HotkeyService::release_combo_hotkey_registration() { release_slot(combo_); }
void HotkeyService::release_translation_hotkey_registration() { release_slot(translation_); }
void HotkeyService::release_action_hotkey_registration(ActionHotkeyKind kind) { release_slot(action_slot(kind)); }
void HotkeyService::release_voice_hotkey_registration() { release_slot(voice_); }

void HotkeyService::release_all_on_exit() {
    shutdown_hotkey_listener();
    release_qa_hotkey_registration();
    release_combo_hotkey_registration();
    release_translation_hotkey_registration();
    for (auto kind : {ActionHotkeyKind::SwitchStyle, ActionHotkeyKind::OpenApp, ActionHotkeyKind::ClipboardReply,
                      ActionHotkeyKind::Case})
        release_action_hotkey_registration(kind);
}

// ---------------------------------------------------------------------------------------------------------------
// Shortcut recording, label, cancel

void HotkeyService::set_shortcut_recording_active(bool active) {
    auto flags = host_.flags();
    flags.shortcut_recording.exchange(active);
    if (active) {
        flags.trigger_held.store(false);
        {
            std::lock_guard lock(hook_mutex_);
            if (hook_) hook_->reset_trigger_latches();
        }
        auto p = host_.preferences_snapshot();
        auto reapply = [&](const std::optional<prefs::ShortcutBinding>& b, RegistrationSlot& slot,
                           std::string_view name) {
            if (!b || is_bare_shift(*b) || modifier_only(*b)) return;
            std::lock_guard lock(slot.mutex);
            if (!slot.slot) return;
            if (auto r = rebind_hotkey_slot(*slot.slot, *b); !r)
                log::warn("[coord] reset {} hotkey latch failed: {}", name, r.error().display());
        };
        reapply(p.qaHotkey, qa_, "QA");
        reapply(p.translationHotkey, translation_, "translation");
        reapply(p.switchStyleHotkey, action_slot(ActionHotkeyKind::SwitchStyle), "switch-style");
        reapply(p.openAppHotkey, action_slot(ActionHotkeyKind::OpenApp), "open-app");
    }
    log::info("[coord] shortcut recording active={}", active);
}

std::string HotkeyService::get_qa_hotkey_label() {
    auto p = host_.preferences_snapshot();
    if (!p.qaHotkey) return {};
    return format_binding_label(*p.qaHotkey);
}

void HotkeyService::cancel_dictation() {
    auto flags = host_.flags();
    if (flags.ai_task.cancel()) {
        host_.consumers().show_ai_cancelled();
    }
    host_.consumers().cancel_session();
}

// ---------------------------------------------------------------------------------------------------------------
// Window keyboard path

void HotkeyService::handle_window_hotkey_event(std::string_view event_type, std::string_view key, std::string_view,
                                               bool repeat) {
    if (host_.flags().shortcut_recording.load()) return;
    if (event_type == "keydown" && key == "Escape") {
        if (host_.consumers().qa_panel_or_session_active()) {
            host_.consumers().dismiss_qa_panel();
            return;
        }
        cancel_dictation();
        return;
    }
    if (event_type == "keydown" && !repeat)
        log::info("[window-hotkey] ignored because Windows lifecycle owner is the low-level hook");
}

}  // namespace qm::hotkeys

namespace qm::hotkeys {

ServiceHotkeyRuntime::ServiceHotkeyRuntime(std::unique_ptr<HotkeyHost> host,
                                           std::shared_ptr<platform::KeyboardInput> input)
    : host_(std::move(host)), service_(HotkeyService::create(*host_, std::move(input))) {}

ServiceHotkeyRuntime::~ServiceHotkeyRuntime() { service_->stop_supervisors(); }

void ServiceHotkeyRuntime::spawn_supervisor(HotkeySupervisor supervisor) { service_->spawn_supervisor(supervisor); }

void ServiceHotkeyRuntime::shutdown_listener() { service_->shutdown_hotkey_listener(); }
void ServiceHotkeyRuntime::release_manager_on_main_thread() { service_->release_qa_hotkey_registration(); }
void ServiceHotkeyRuntime::refresh_combo_registration() { service_->release_combo_hotkey_registration(); }
void ServiceHotkeyRuntime::refresh_translation_registration() { service_->release_translation_hotkey_registration(); }
void ServiceHotkeyRuntime::refresh_action_registration(int kind) {
    if (kind >= 0 && kind < 4) service_->release_action_hotkey_registration(static_cast<ActionHotkeyKind>(kind));
}

}  // namespace qm::hotkeys
