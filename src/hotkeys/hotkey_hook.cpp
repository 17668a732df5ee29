// The hotkey service's keyboard hook: the dictation listener's one install (used by its supervisor and by a
// binding change), its death and re-install, the claim of its trigger key and the modifier-only QA and
// translation keys it watches.
#include <fmt/format.h>

#include "hotkeys/hotkey_service.hpp"
#include "hotkeys/hotkey_service_parts.hpp"
#include "logging/logger.hpp"

namespace qm::hotkeys {

using parts::kHookAdapterDisplay;
using parts::modifier_only;

prefs::HotkeyBinding HotkeyService::hook_binding(const prefs::Preferences& p) const {
    auto trigger = binding_trigger_key(p.dictationHotkey);
    return prefs::HotkeyBinding{trigger.value_or(prefs::HotkeyTrigger::Custom), p.hotkey.mode, std::nullopt};
}

std::pair<std::optional<prefs::HotkeyTrigger>, std::optional<prefs::HotkeyTrigger>>
HotkeyService::modifier_trigger_keys() {
    auto p = host_.preferences_snapshot();
    std::optional<prefs::HotkeyTrigger> qa;
    if (p.qaHotkey) qa = binding_trigger_key(*p.qaHotkey);
    std::optional<prefs::HotkeyTrigger> translation;
    if (!is_bare_shift(p.translationHotkey)) translation = binding_trigger_key(p.translationHotkey);
    return {qa, translation};
}

void HotkeyService::apply_hook_triggers() {
    auto [qa, translation] = modifier_trigger_keys();
    std::lock_guard lock(hook_mutex_);
    if (hook_) hook_->set_hook_triggers(qa, translation);
}

std::expected<void, HookStartError> HotkeyService::install_hook(const prefs::HotkeyBinding& binding,
                                                                std::optional<int> attempt) {
    auto [tx, rx] = make_channel<HookEvent>();
    auto started = spawn_keyboard_hook_thread(
        binding, std::move(tx), input_ptr(), host_.clock(),
        [weak = weak_from_this()](const std::shared_ptr<HookThreadControl>& control) {
            if (auto self = weak.lock()) self->on_hook_died(control);
        },
        hook_claim_callback());
    if (!started) {
        host_.write_listener_status(
            {ListenerState::Failed, started.error().message, started.error().code, started.error().message});
        return std::unexpected(started.error());
    }
    {
        std::lock_guard lock(hook_mutex_);
        if (hook_) hook_->stop();
        hook_ = *started;
    }
    apply_hook_triggers();
    host_.write_listener_status({ListenerState::Installed, fmt::format("{} 已安装", kHookAdapterDisplay),
                                 std::nullopt, std::nullopt});
    if (attempt) log::info("[coord] hotkey listener installed (after {} attempt(s))", *attempt);
    start_dictation_bridge(std::move(rx));
    return {};
}

// A hook thread whose event loop failed leaves the slot, reports failed and is installed anew by a supervisor.
void HotkeyService::on_hook_died(const std::shared_ptr<HookThreadControl>& control) {
    {
        std::lock_guard lock(hook_mutex_);
        if (!hook_ || hook_->control() != control) return;
        hook_.reset();
    }
    const std::string message = "键盘 hook 线程意外退出，正在重新安装";
    host_.write_listener_status({ListenerState::Failed, message, std::string("hook_thread_ended"), message});
    if (!stop_.stop_requested()) spawn_hotkey_supervisor();
}

HookClaimCallback HotkeyService::hook_claim_callback() {
    return [weak = weak_from_this()](const std::optional<std::string>& failure) {
        auto self = weak.lock();
        if (!self) return;
        if (failure) {
            log::warn("[coord] hotkey listener cannot claim its trigger key: {}", *failure);
            self->host_.write_listener_status(
                {ListenerState::Failed, *failure, std::string("key_grab_failed"), *failure});
        } else {
            self->host_.write_listener_status({ListenerState::Installed, fmt::format("{} 已安装", kHookAdapterDisplay),
                                               std::nullopt, std::nullopt});
        }
    };
}

// A changed dictation binding: the chord's registration follows it, the running hook takes the new trigger in
// place, and a hook that is not running is installed now.
void HotkeyService::spawn_hotkey_bridge() {
    auto p = host_.preferences_snapshot();
    if (modifier_only(p.dictationHotkey)) release_combo_hotkey_registration();
    else update_combo_hotkey_binding();
    auto binding = hook_binding(p);
    bool present;
    {
        std::lock_guard lock(hook_mutex_);
        present = hook_ != nullptr;
        if (hook_) hook_->update_dictation_binding(binding);
    }
    if (!present) (void)install_hook(binding);
    apply_hook_triggers();
}

}  // namespace qm::hotkeys
