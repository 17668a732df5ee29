// The hotkey service's registered chords: a registration made on the main thread for a supervisor, and the update
// operations that apply a changed binding at once (re-bound in place, or registered anew with a fresh bridge).
#include "core/error.hpp"
#include "hotkeys/hotkey_service.hpp"
#include "hotkeys/hotkey_service_parts.hpp"
#include "logging/logger.hpp"

namespace qm::hotkeys {

using namespace std::chrono_literals;
using parts::modifier_only;
using parts::primary_blank;
using parts::run_on_main;

namespace {

std::expected<std::shared_ptr<HotkeyForwardSlot>, ComboHotkeyError> register_for_bridge(
    const prefs::ShortcutBinding& chord, HotkeyForwardSlot::BridgeSender bridge, const ConnectionLost& on_lost) {
    if (bridge.index() == 0) return register_combo_hotkey_slot(chord, std::get<0>(std::move(bridge)), on_lost);
    return register_qa_hotkey_slot(chord, std::get<1>(std::move(bridge)), on_lost);
}

}  // namespace

void HotkeyService::clear_side_aware_combo() {
    std::lock_guard lock(side_mutex_);
    if (!side_aware_) return;
    side_aware_ = false;
    clear_side_combo_binding();
}

void HotkeyService::store_in_slot(RegistrationSlot& slot, std::shared_ptr<HotkeyForwardSlot> fresh) {
    std::shared_ptr<HotkeyForwardSlot> old;
    std::lock_guard lock(slot.mutex);
    old = std::exchange(slot.slot, std::move(fresh));
    if (old) release_hotkey_slot(*old);
}

HotkeyService::BridgeChannel HotkeyService::bridge_channel(HotkeySupervisor which) {
    if (which == HotkeySupervisor::Qa) {
        auto [tx, rx] = make_channel<QaSignal>();
        auto shared_rx = std::make_shared<Receiver<QaSignal>>(std::move(rx));
        return {std::move(tx), [this, shared_rx] { start_qa_bridge(std::move(*shared_rx)); }};
    }
    auto [tx, rx] = make_channel<ComboKeyState>();
    auto shared_rx = std::make_shared<Receiver<ComboKeyState>>(std::move(rx));
    return {std::move(tx), [this, which, shared_rx] {
                if (which == HotkeySupervisor::Combo) start_combo_bridge(std::move(*shared_rx), BridgeKind::Combo);
                else if (which == HotkeySupervisor::Translation) start_translation_bridge(std::move(*shared_rx));
                else if (auto kind = supervised_action(which)) start_action_bridge(std::move(*shared_rx), *kind);
            }};
}

std::optional<HotkeyService::InstallOutcome> HotkeyService::install_on_main_thread(
    const framework::AppHandle& app, const prefs::ShortcutBinding& chord, HotkeyForwardSlot::BridgeSender bridge) {
    auto [reply_tx, reply_rx] = make_channel<InstallOutcome>();
    run_on_main(app, [chord, bridge = std::move(bridge), reply_tx = std::move(reply_tx),
                      lost = connection_lost_]() mutable {
        // A supervisor that stopped waiting gets nothing: the outcome is dropped here, which releases a
        // registration at once.
        reply_tx.send(register_for_bridge(chord, std::move(bridge), lost));
    });
    return reply_rx.recv_for(host_.clock(), 5s);
}

HotkeyService::InstallAttempt HotkeyService::attempt_install(HotkeySupervisor which,
                                                             const prefs::ShortcutBinding& chord) {
    RegistrationSlot& slot = supervised_slot(which);
    {
        std::lock_guard lock(slot.mutex);
        if (slot.slot) return {InstallAttempt::AlreadyInstalled, std::nullopt};
    }
    auto app = host_.app_handle();
    if (!app) return {InstallAttempt::NoApp, std::nullopt};
    auto channel = bridge_channel(which);
    auto outcome = install_on_main_thread(app, chord, std::move(channel.sender));
    if (!outcome) return {InstallAttempt::TimedOut, std::nullopt};
    if (!*outcome) return {InstallAttempt::Failed, outcome->error()};
    store_in_slot(slot, std::move(**outcome));
    channel.start();
    return {InstallAttempt::Installed, std::nullopt};
}

std::expected<bool, ComboHotkeyError> HotkeyService::rebind_or_register(HotkeySupervisor which,
                                                                        const prefs::ShortcutBinding& chord) {
    RegistrationSlot& slot = supervised_slot(which);
    {
        std::lock_guard lock(slot.mutex);
        if (slot.slot) {
            if (auto r = rebind_hotkey_slot(*slot.slot, chord); !r) return std::unexpected(r.error());
            return false;
        }
    }
    auto channel = bridge_channel(which);
    auto fresh = register_for_bridge(chord, std::move(channel.sender), connection_lost_);
    if (!fresh) return std::unexpected(fresh.error());
    store_in_slot(slot, std::move(*fresh));
    channel.start();
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// The dictation chord

void HotkeyService::update_combo_hotkey_binding() {
    auto b = host_.preferences_snapshot().dictationHotkey;
    if (modifier_only(b)) {
        release_combo_hotkey_registration();
        clear_side_aware_combo();
        log::info("[coord] combo hotkey 已关闭（modifier-only）");
        return;
    }
    if (primary_blank(b)) {
        release_combo_hotkey_registration();
        clear_side_aware_combo();
        log::info("[coord] combo hotkey 已关闭（无绑定）");
        return;
    }
    if (any_side_specific_modifier(b)) {
        release_combo_hotkey_registration();
        std::unique_lock lock(side_mutex_);
        if (side_aware_) {
            side_aware_ = false;
            clear_side_combo_binding();
        }
        auto [tx, rx] = make_channel<ComboKeyState>();
        auto r = set_side_combo_binding(as_combo(b), std::move(tx));
        if (!r) {
            lock.unlock();
            log::warn("[coord] update side-aware combo binding 失败: {}", r.error().display());
            return;
        }
        side_aware_ = true;
        lock.unlock();
        start_combo_bridge(std::move(rx), BridgeKind::SideCombo);
        log::info("[coord] side-aware combo hotkey listener installed (via update)");
        return;
    }
    clear_side_aware_combo();
    auto app = host_.app_handle();
    if (!app) {
        log::warn("[coord] update combo hotkey binding: AppHandle 未 bind，跳过");
        return;
    }
    run_on_main(app, [self = shared_from_this(), b] { self->rebind_combo_on_main_thread(b); });
}

void HotkeyService::rebind_combo_on_main_thread(const prefs::ShortcutBinding& b) {
    auto r = rebind_or_register(HotkeySupervisor::Combo, b);
    if (!r) log::warn("[coord] update combo hotkey binding 失败: {}", r.error().display());
    else if (*r) log::info("[coord] combo hotkey listener installed on main thread (via update)");
}

// ---------------------------------------------------------------------------------------------------------------
// QA and translation chords

void HotkeyService::update_qa_hotkey_binding() {
    auto p = host_.preferences_snapshot();
    if (!p.qaHotkey) {
        release_qa_hotkey_registration();
        log::info("[coord] QA hotkey 已关闭");
        apply_hook_triggers();
        return;
    }
    if (modifier_only(*p.qaHotkey)) {
        release_qa_hotkey_registration();
        apply_hook_triggers();
        log::info("[coord] QA hotkey uses modifier-only listener");
        return;
    }
    apply_hook_triggers();
    auto app = host_.app_handle();
    if (!app) {
        log::warn("[coord] update QA hotkey binding: AppHandle 未 bind，跳过");
        return;
    }
    run_on_main(app, [self = shared_from_this(), b = *p.qaHotkey] { self->rebind_qa_on_main_thread(b); });
}

void HotkeyService::rebind_qa_on_main_thread(const prefs::ShortcutBinding& b) {
    auto r = rebind_or_register(HotkeySupervisor::Qa, b);
    if (!r) log::warn("[coord] update QA hotkey binding 失败: {}", r.error().display());
    else if (*r) log::info("[coord] QA hotkey listener installed on main thread (via update)");
}

TextStatus HotkeyService::apply_translation_hotkey_binding() {
    auto b = host_.preferences_snapshot().translationHotkey;
    if (modifier_only(b) || is_bare_shift(b)) {
        release_translation_hotkey_registration();
        apply_hook_triggers();
        log::info("[coord] translation hotkey uses modifier-only listener");
        return {};
    }
    apply_hook_triggers();
    auto app = host_.app_handle();
    if (!app) return std::unexpected(std::string(kTranslationUnboundText));
    auto [tx, rx] = make_channel<TextStatus>();
    run_on_main(app, [self = shared_from_this(), b, tx = std::move(tx)] {
        tx.send(self->rebind_translation_on_main_thread(b));
    });
    auto result = rx.recv_for(host_.clock(), 5s);
    if (!result) return std::unexpected(std::string(kTranslationTimeoutText));
    return *result;
}

TextStatus HotkeyService::rebind_translation_on_main_thread(const prefs::ShortcutBinding& b) {
    auto r = rebind_or_register(HotkeySupervisor::Translation, b);
    if (!r) return std::unexpected(r.error().display());
    return {};
}

void HotkeyService::update_translation_hotkey_binding() {
    if (auto r = apply_translation_hotkey_binding(); !r)
        log::warn("[coord] update translation hotkey binding 失败: {}", r.error());
}

// ---------------------------------------------------------------------------------------------------------------
// Action chords

std::optional<prefs::ShortcutBinding> HotkeyService::action_hotkey_binding(ActionHotkeyKind kind) {
    if (kind == ActionHotkeyKind::Case) return prefs::ShortcutBinding{"I", {"ctrl", "shift"}};
    auto p = host_.preferences_snapshot();
    switch (kind) {
        case ActionHotkeyKind::SwitchStyle: return p.switchStyleHotkey;
        case ActionHotkeyKind::OpenApp: return p.openAppHotkey;
        case ActionHotkeyKind::ClipboardReply: return p.clipboardReplyHotkey;
        default: return std::nullopt;
    }
}

void HotkeyService::update_action_hotkey_binding(ActionHotkeyKind kind) {
    auto b = action_hotkey_binding(kind);
    if (!b) {
        release_action_hotkey_registration(kind);
        log::info("[coord] action hotkey {} 已停用（用户清空）", action_hotkey_kind_name(kind));
        return;
    }
    if (parts::unsupported_action_chord(*b)) {
        release_action_hotkey_registration(kind);
        log::warn("[coord] action hotkey {} 使用了不支持的 modifier-only 绑定，已关闭", action_hotkey_kind_name(kind));
        return;
    }
    auto app = host_.app_handle();
    if (!app) {
        log::warn("[coord] update action hotkey binding: AppHandle 未 bind，跳过");
        return;
    }
    run_on_main(app, [self = shared_from_this(), b = *b, kind] { self->rebind_action_on_main_thread(b, kind); });
}

void HotkeyService::rebind_action_on_main_thread(const prefs::ShortcutBinding& b, ActionHotkeyKind kind) {
    auto r = rebind_or_register(action_supervisor(kind), b);
    if (!r)
        log::warn("[coord] update action hotkey {} binding 失败: {}", action_hotkey_kind_name(kind), r.error().display());
}

}  // namespace qm::hotkeys
