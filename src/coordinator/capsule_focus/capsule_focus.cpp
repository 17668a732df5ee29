#include "coordinator/capsule_focus/capsule_focus.hpp"

#include "core/utf.hpp"
#include "coordinator/coordinator.hpp"
#include "framework/event_names.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

namespace {

using platform::NativeWindow;

// The native handle of one of the program's own framework windows, when the window manager knows it as a window
// of this process.
std::optional<NativeWindow> own_native_window(Coordinator& c, framework::Window& window) {
    auto handle = window.native_handle();
    if (!handle) return std::nullopt;
    auto& wm = *c.services().windows;
    const NativeWindow h = handle->value;
    if (h == 0 || !wm.is_window(h)) return std::nullopt;
    if (wm.window_thread_process(h).process_id != wm.current_process_id()) return std::nullopt;
    return h;
}

void hide_steps(Coordinator& c, framework::Window& capsule, const CapsuleWindowJob& job) {
    auto& wm = *c.services().windows;
    // Only the program's own capsule window is touched; a window of another program that carries the same
    // title is never found here.
    if (auto own = own_native_window(c, capsule)) {
        (void)wm.show_window(*own, platform::ShowCommand::Hide);
        (void)wm.set_window_pos(*own, platform::ZOrder::NoTopmost,
                                platform::kSwpNoSize | platform::kSwpNoMove | platform::kSwpNoActivate |
                                    platform::kSwpHideWindow);
    }
    const auto state_name = capsule_state_name(job.state);
    if (auto hidden = capsule.hide(); !hidden) {
        log::warn("[capsule] hide failed: session={} state={} seq={}: {}", job.session, state_name, job.generation,
                  hidden.error().message());
    } else {
        log::info("[capsule] native hide: session={} state={} seq={} visible=false", job.session, state_name,
                  job.generation);
    }
}

}  // namespace

void capsule_native_show_hide(const CapsuleWindowJob& job) {
    Coordinator& c = *job.coordinator;
    const auto state_name = capsule_state_name(job.state);
    const std::uint64_t latest = c.capsule_generation.load();
    if (latest != job.generation) {
        log::debug("[capsule] skip stale native operation: session={} state={} seq={} latest={}", job.session,
                   state_name, job.generation, latest);
        return;
    }
    auto capsule = job.app.get_window(window::kCapsule);
    if (!capsule) {
        if (!c.capsule_log_once.window_missing.exchange(true))
            log::warn("[capsule] capsule webview window not found — emit_capsule show path skipped (state={})",
                      state_name);
        return;
    }
    const bool show_capsule = c.preferences_snapshot().showCapsule;
    ensure_capsule_placement(c, *capsule, job.translation);

    if (!show_capsule) {
        if (job.visible && !c.capsule_log_once.suppressed.exchange(true))
            log::info("[capsule] suppressed by user toggle: show_capsule=false visible=true state={}", state_name);
        hide_steps(c, *capsule, job);
        return;
    }
    if (!job.visible) {
        hide_steps(c, *capsule, job);
        return;
    }
    if (!c.capsule_log_once.first_show.exchange(true))
        log::info("[capsule] first show this session: show_capsule=true visible=true state={}", state_name);
    const bool shown = show_capsule_no_activate(c, *capsule);
    log::info("[capsule] native show: session={} state={} seq={} visible={}", job.session, state_name, job.generation,
              shown);
    if (shown) return;
    if (auto recovered = capsule->show(); !recovered) {
        log::warn("[capsule] recovery show failed: session={} seq={}: {}", job.session, job.generation,
                  recovered.error().message());
        return;
    }
    auto visible = capsule->is_visible();
    if (!visible) {
        log::warn("[capsule] recovery show failed: session={} seq={}: {}", job.session, job.generation,
                  visible.error().message());
    } else if (*visible) {
        log::info("[capsule] recovery show succeeded: session={} seq={} visible=true", job.session, job.generation);
    } else {
        log::warn("[capsule] recovery show still invisible: session={} seq={}", job.session, job.generation);
    }
}

void capsule_manual_reveal(const CapsuleRevealJob& job) {
    Coordinator& c = *job.coordinator;
    if (c.capsule_generation.load() != job.generation) return;
    if (!c.preferences_snapshot().showCapsule) return;
    auto capsule = job.app.get_window(window::kCapsule);
    if (!capsule) {
        log::warn("[capsule] manual reveal failed: capsule window missing");
        return;
    }
    ensure_capsule_placement(c, *capsule, false);
    const bool shown = show_capsule_no_activate(c, *capsule);
    log::info("[capsule] manual reveal: state={} seq={} visible={}", capsule_state_name(job.state), job.generation,
              shown);
}

void ensure_capsule_placement(Coordinator& c, framework::Window& capsule, bool translation) {
    auto& shell = *c.services().shell;
    const framework::AppHandle app = c.app_handle();
    std::optional<MonitorInfo> monitor = app ? shell.current_monitor_info(app) : std::nullopt;
    if (!monitor) {
        auto own = shell.capsule_monitor_info(capsule);
        if (!own || !*own) return;
        monitor = **own;
    }
    const auto& wa = monitor->work_area;
    CapsulePlacementKey key{monitor->handle, wa.left, wa.top, std::max(0, wa.right - wa.left),
                            std::max(0, wa.bottom - wa.top), translation};
    const bool same = c.capsule_placement.with([&](const std::optional<CapsulePlacementKey>& k) { return k == key; });
    if (same) return;
    if (!shell.restore_capsule_position(app, capsule)) return;
    c.capsule_placement.set(key);
}

bool show_capsule_no_activate(Coordinator& c, framework::Window& capsule) {
    auto& wm = *c.services().windows;
    // The program's own handle first; the lookup by title is the fallback, and its owner is checked.
    NativeWindow hwnd = 0;
    if (auto own = own_native_window(c, capsule)) hwnd = *own;
    if (hwnd == 0) hwnd = wm.find_window_by_title(std::u16string(kCapsuleNativeTitle));

    bool native_done = false;
    if (hwnd == 0) {
        log::warn("[capsule] no_activate failed: top-level capsule HWND unavailable");
    } else if (wm.window_thread_process(hwnd).process_id != wm.current_process_id()) {
        log::warn("[capsule] no_activate refused a capsule HWND owned by another process");
    } else {
        if ((wm.ex_style(hwnd) & platform::kWsExNoActivate) == 0)
            wm.set_ex_style(hwnd, wm.ex_style(hwnd) | platform::kWsExNoActivate);
        if ((wm.ex_style(hwnd) & platform::kWsExNoActivate) == 0) {
            log::warn("[capsule] failed to apply WS_EX_NOACTIVATE to native window");
        } else {
            (void)wm.show_window(hwnd, platform::ShowCommand::ShowNoActivate);
            (void)wm.set_window_pos(hwnd, platform::ZOrder::Topmost,
                                    platform::kSwpNoSize | platform::kSwpNoMove | platform::kSwpNoActivate |
                                        platform::kSwpFrameChanged | platform::kSwpShowWindow);
            native_done = true;
        }
    }
    if (!native_done) {
        if (!c.capsule_log_once.no_activate_fallback.exchange(true))
            log::warn("[capsule] no-activate show failed; falling back to window.show()");
        if (auto shown = capsule.show(); !shown) {
            log::warn("[capsule] show fallback failed: {}", shown.error().message());
            return false;
        }
    } else {
        // The framework's own record of the window follows the native show.
        (void)capsule.set_always_on_top(true);
        (void)capsule.show();
    }
    auto visible = capsule.is_visible();
    if (!visible) {
        log::warn("[capsule] could not verify window visibility after show: {}", visible.error().message());
        return false;
    }
    if (!*visible) {
        log::warn("[capsule] show completed but window is still not visible");
        return false;
    }
    return true;
}

InsertionTarget capture_windows_target(Coordinator& c) {
    auto& wm = *c.services().windows;
    const NativeWindow fg = wm.foreground_window();
    if (fg == 0) return {};
    if (wm.window_thread_process(fg).process_id == wm.current_process_id()) {
        log::warn("[coord] Windows focus target belongs to this app; refusing to insert into the capsule");
        return {};
    }
    return InsertionTarget{fg};
}

std::optional<std::string> capture_insertion_target(Coordinator& c) {
    auto& wm = *c.services().windows;
    const NativeWindow fg = wm.foreground_window();
    if (fg == 0) return std::nullopt;
    const int length = wm.window_text_length(fg);
    if (length <= 0) return std::nullopt;
    const std::u16string units = wm.window_text(fg, length + 1);
    if (units.empty()) return std::nullopt;
    std::string text = utf::utf16_to_utf8(units);
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<FocusWindow> current_focus_window(Coordinator& c) {
    auto& wm = *c.services().windows;
    const NativeWindow fg = wm.foreground_window();
    if (fg == 0) return std::nullopt;
    const auto owner = wm.window_thread_process(fg);
    if (owner.thread_id == 0) return std::nullopt;
    NativeWindow chosen = fg;
    if (NativeWindow focus = wm.gui_thread_focus(owner.thread_id); focus != 0) chosen = focus;
    const auto tp = wm.window_thread_process(chosen);
    if (tp.process_id == 0 || tp.thread_id == 0) return std::nullopt;
    return FocusWindow{tp.process_id, tp.thread_id};
}

bool restore_insertion_target(Coordinator& c, const InsertionTarget& target) {
    auto& wm = *c.services().windows;
    if (!target.captured()) {
        log::warn("[coord] no original Windows insertion target captured");
        return false;
    }
    const NativeWindow h = *target.window;
    if (h == 0) return false;
    if (!wm.is_window(h)) {
        log::warn("[coord] original Windows insertion target is no longer a valid window");
        return false;
    }
    if (wm.foreground_window() == h) return true;
    if (wm.is_iconic(h)) (void)wm.show_window(h, platform::ShowCommand::Restore);
    (void)wm.set_foreground_window(h);
    c.clock().sleep_for(std::chrono::milliseconds(60));
    if (wm.foreground_window() == h) return true;
    log::warn("[coord] failed to restore original Windows insertion target before paste");
    return false;
}

}  // namespace qm::coord
