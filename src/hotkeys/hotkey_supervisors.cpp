// The hotkey supervisors: each keeps one listener installed, retrying on its own named thread. All of them are
// one loop over one table: a row names the supervisor's pass (the keyboard hook, the dictation chord with its
// side-aware form, or a registered chord) and, for a registered chord, how it behaves when switched off and what
// it logs.
#include <fmt/format.h>

#include "hotkeys/hotkey_service.hpp"
#include "hotkeys/hotkey_service_parts.hpp"
#include "hotkeys/named_thread.hpp"
#include "logging/logger.hpp"

namespace qm::hotkeys {

using namespace std::chrono_literals;
using parts::log_attempt;
using parts::modifier_only;
using parts::primary_blank;

struct HotkeyService::SupervisorRow {
    HotkeySupervisor id;
    Next (HotkeyService::*pass)(const SupervisorRow&, int& failures);
    // -- registered chords
    std::string_view label;          // in the log lines: "QA hotkey", "action hotkey SwitchStyle", ...
    bool watches = false;            // looks again every 5 s, also while off or installed; else ends
    bool hook_serves_when_off = false;  // a modifier-only binding goes to the keyboard hook's triggers
    std::string_view installed_log;  // "{label} ... {attempts}"; empty: not logged
    std::string_view timed_out_log;  // "{label} ... {failures}"; empty: not logged
};

namespace {

constexpr std::string_view kInstalledOnMain = "[coord] {} listener installed on main thread (after {} attempt(s))";
constexpr std::string_view kInstalledAfter = "[coord] {} listener installed after {} attempt(s)";
constexpr std::string_view kTimedOutOnMain = "[coord] {} 第 {} 次注册超时（主线程未回执）；3s 后重试";
constexpr std::string_view kTimedOut = "[coord] {} 第 {} 次注册超时；3s 后重试";

}  // namespace

const HotkeyService::SupervisorRow& HotkeyService::supervisor_row(HotkeySupervisor which) {
    using S = HotkeySupervisor;
    static const SupervisorRow rows[] = {
        {S::Dictation, &HotkeyService::hook_pass, "", false, false, "", ""},
        {S::Qa, &HotkeyService::chord_pass, "QA hotkey", true, true, kInstalledOnMain, kTimedOutOnMain},
        {S::Combo, &HotkeyService::combo_pass, "combo hotkey", false, false, kInstalledOnMain, kTimedOutOnMain},
        {S::Translation, &HotkeyService::chord_pass, "translation hotkey", false, true, "", ""},
        {S::SwitchStyle, &HotkeyService::chord_pass, "action hotkey SwitchStyle", false, false, kInstalledAfter,
         kTimedOut},
        {S::OpenApp, &HotkeyService::chord_pass, "action hotkey OpenApp", false, false, kInstalledAfter, kTimedOut},
        {S::ClipboardReply, &HotkeyService::chord_pass, "action hotkey ClipboardReply", false, false, kInstalledAfter,
         kTimedOut},
        {S::Case, &HotkeyService::chord_pass, "action hotkey Case", false, false, kInstalledAfter, kTimedOut},
    };
    for (const auto& row : rows)
        if (row.id == which) return row;
    return rows[0];
}

HotkeySupervisor action_supervisor(ActionHotkeyKind kind) {
    switch (kind) {
        case ActionHotkeyKind::SwitchStyle: return HotkeySupervisor::SwitchStyle;
        case ActionHotkeyKind::OpenApp: return HotkeySupervisor::OpenApp;
        case ActionHotkeyKind::ClipboardReply: return HotkeySupervisor::ClipboardReply;
        case ActionHotkeyKind::Case: return HotkeySupervisor::Case;
    }
    return HotkeySupervisor::Case;
}

std::optional<ActionHotkeyKind> supervised_action(HotkeySupervisor which) {
    switch (which) {
        case HotkeySupervisor::SwitchStyle: return ActionHotkeyKind::SwitchStyle;
        case HotkeySupervisor::OpenApp: return ActionHotkeyKind::OpenApp;
        case HotkeySupervisor::ClipboardReply: return ActionHotkeyKind::ClipboardReply;
        case HotkeySupervisor::Case: return ActionHotkeyKind::Case;
        default: return std::nullopt;
    }
}

// A supervisor counts as running from the moment it is asked for until its loop has ended.
void HotkeyService::spawn_supervisor(HotkeySupervisor which) {
    const SupervisorRow& row = supervisor_row(which);
    ++supervisors_;
    auto err = spawn_named_thread(supervisor_thread_name(which), [self = shared_from_this(), &row] {
        self->run_supervisor(row);
        --self->supervisors_;
    });
    if (err) --supervisors_;
}

void HotkeyService::spawn_ready_supervisors() {
    for (auto which : {HotkeySupervisor::Qa, HotkeySupervisor::Combo, HotkeySupervisor::Translation,
                       HotkeySupervisor::SwitchStyle, HotkeySupervisor::OpenApp, HotkeySupervisor::ClipboardReply,
                       HotkeySupervisor::Case})
        spawn_supervisor(which);
}

// The one loop: a pass, then its wait, until a pass ends it or the service stops.
void HotkeyService::run_supervisor(const SupervisorRow& row) {
    int failures = 0;
    for (;;) {
        if (stop_.stop_requested()) return;
        const Next next = (this->*row.pass)(row, failures);
        if (next.end) return;
        if (next.wait.count() > 0 && !sleep(next.wait)) return;
    }
}

HotkeyService::RegistrationSlot& HotkeyService::supervised_slot(HotkeySupervisor which) {
    switch (which) {
        case HotkeySupervisor::Qa: return qa_;
        case HotkeySupervisor::Combo: return combo_;
        case HotkeySupervisor::Translation: return translation_;
        default: break;
    }
    if (auto kind = supervised_action(which)) return action_slot(*kind);
    return voice_;
}

std::optional<prefs::ShortcutBinding> HotkeyService::supervised_chord(HotkeySupervisor which) {
    auto p = host_.preferences_snapshot();
    switch (which) {
        case HotkeySupervisor::Qa:
            if (!p.qaHotkey || modifier_only(*p.qaHotkey)) return std::nullopt;
            return *p.qaHotkey;
        case HotkeySupervisor::Combo:
            if (modifier_only(p.dictationHotkey) || primary_blank(p.dictationHotkey)) return std::nullopt;
            return p.dictationHotkey;
        case HotkeySupervisor::Translation:
            if (modifier_only(p.translationHotkey) || is_bare_shift(p.translationHotkey)) return std::nullopt;
            return p.translationHotkey;
        default: break;
    }
    auto kind = supervised_action(which);
    if (!kind) return std::nullopt;
    auto b = action_hotkey_binding(*kind);
    if (!b || parts::unsupported_action_chord(*b)) return std::nullopt;
    return b;
}

// The dictation listener: the keyboard hook, installed until it runs.
HotkeyService::Next HotkeyService::hook_pass(const SupervisorRow&, int& failures) {
    auto p = host_.preferences_snapshot();
    {
        std::lock_guard lock(hook_mutex_);
        if (hook_) return {.end = true};
    }
    host_.write_listener_status({ListenerState::Starting,
                                 fmt::format("正在安装全局快捷键监听（第 {} 次）", failures + 1), std::nullopt,
                                 std::nullopt});
    auto installed = install_hook(hook_binding(p), failures + 1);
    if (installed) return {.end = true};
    ++failures;
    if (log_attempt(failures))
        log::warn("[coord] hotkey listener attempt #{} failed: {}; retrying in 3s", failures,
                  installed.error().message);
    return {.wait = 3s};
}

// The dictation chord: a side-specific chord is watched by the side-aware monitor, any other is registered.
HotkeyService::Next HotkeyService::combo_pass(const SupervisorRow& row, int& failures) {
    auto b = host_.preferences_snapshot().dictationHotkey;
    if (modifier_only(b) || primary_blank(b)) {
        release_combo_hotkey_registration();
        clear_side_aware_combo();
        return {.end = true};
    }
    if (any_side_specific_modifier(b)) {
        release_combo_hotkey_registration();
        std::unique_lock lock(side_mutex_);
        if (side_aware_) return {.end = true};
        auto [tx, rx] = make_channel<ComboKeyState>();
        auto r = set_side_combo_binding(as_combo(b), std::move(tx));
        if (r) {
            side_aware_ = true;
            lock.unlock();
            start_combo_bridge(std::move(rx), BridgeKind::SideCombo);
            return {.end = true};
        }
        lock.unlock();
        ++failures;
        if (log_attempt(failures))
            log::warn("[coord] side-aware combo 第 {} 次注册失败: {}; 3s 后重试", failures, r.error().display());
        return {.wait = 3s};
    }
    clear_side_aware_combo();
    return install_chord(row, failures, b);
}

// A registered chord (QA, translation, the actions): released while off, else registered on the main thread.
HotkeyService::Next HotkeyService::chord_pass(const SupervisorRow& row, int& failures) {
    auto chord = supervised_chord(row.id);
    if (!chord) {
        // Only a filled slot is released: a watcher that looks every 5 s gives the main thread nothing to do.
        RegistrationSlot& slot = supervised_slot(row.id);
        bool filled;
        {
            std::lock_guard lock(slot.mutex);
            filled = slot.slot != nullptr;
        }
        if (filled) release_slot(slot);
        // Re-applies the triggers without clearing the latch of a key that is still held (see
        // KeyboardHookHandle::set_hook_triggers).
        if (row.hook_serves_when_off) apply_hook_triggers();
        if (row.watches) return {.wait = 5s};
        return {.end = true};
    }
    return install_chord(row, failures, *chord);
}

HotkeyService::Next HotkeyService::install_chord(const SupervisorRow& row, int& failures,
                                                 const prefs::ShortcutBinding& chord) {
    auto a = attempt_install(row.id, chord);
    switch (a.kind) {
        case InstallAttempt::AlreadyInstalled:
            if (row.watches) return {.wait = 5s};
            return {.end = true};
        case InstallAttempt::NoApp: return {.wait = 1s};
        case InstallAttempt::Installed:
            if (!row.installed_log.empty())
                log::info("{}", fmt::format(fmt::runtime(row.installed_log), row.label, failures + 1));
            failures = 0;
            // A watcher goes on at once (its next pass finds the slot filled and waits); the others are done.
            if (row.watches) return {};
            return {.end = true};
        case InstallAttempt::TimedOut:
            if (log_attempt(++failures) && !row.timed_out_log.empty())
                log::warn("{}", fmt::format(fmt::runtime(row.timed_out_log), row.label, failures));
            return {.wait = 3s};
        case InstallAttempt::Failed:
            if (log_attempt(++failures))
                log::warn("[coord] {} 第 {} 次注册失败: {}; 3s 后重试", row.label, failures, a.error->display());
            return {.wait = 3s};
    }
    return {.wait = 3s};
}

}  // namespace qm::hotkeys
