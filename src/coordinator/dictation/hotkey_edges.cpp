// The two edges of the dictation hotkey: the held-key latch, the debounce, routing to the QA panel, toggle and hold
// modes, the stop queued while a dictation is still starting, and the cooldown after a dictation ends.
#include <chrono>
#include <memory>

#include "coordinator/dictation/dictation.hpp"
#include "coordinator/dictation/qa_begin.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

namespace {

using namespace std::chrono_literals;

constexpr auto kDebounce = 250ms;
constexpr long long kDebounceMs = 250;
// A press handled while more than this much of the 600 ms cooldown is left came within 120 ms of a dictation's
// end: it waited in the bridge's queue during that dictation and starts the next one.
constexpr auto kQueuedChainRemaining = 480ms;

std::string_view mode_name(prefs::HotkeyMode mode) {
    switch (mode) {
        case prefs::HotkeyMode::Toggle: return "Toggle";
        case prefs::HotkeyMode::Hold: return "Hold";
        case prefs::HotkeyMode::DoubleClick: return "DoubleClick";
    }
    return "Toggle";
}

struct RouteSnapshot {
    DictationPhase phase;
    bool qa_armed;
};

RouteSnapshot route_snapshot(Coordinator& c) {
    const DictationPhase phase = c.dictation_phase();
    const bool armed = c.qa_state.with([](const QaState& q) { return q.panel_visible; });
    return {phase, armed};
}

void run_background_begin(Coordinator& c) {
    if (auto begun = begin_dictation_session(c); !begun)
        log::warn("[coord] background hotkey begin_session failed: {}", begun.error());
}

// A toggle press in Idle: starts unless the previous dictation is still winding down.
void toggle_press_in_idle(Coordinator& c, Clock::SteadyTime now) {
    const std::optional<Clock::SteadyTime> until = c.cooldown_until.copy();
    if (!until || now >= *until) {
        spawn_background_begin(c);
        return;
    }
    if (*until - now > kQueuedChainRemaining) {
        log::info("[coord] queued-chain activation: 识别中按下，会话收尾后接力开录下一条");
        spawn_background_begin(c);
        return;
    }
    log::info("[coord] toggle activation blocked by cooldown (session still winding down)");
}

}  // namespace

bool is_stop_edge(Coordinator& c) {
    const prefs::HotkeyMode mode = c.preferences_snapshot().hotkey.mode;
    const DictationPhase phase = c.dictation_phase();
    return mode == prefs::HotkeyMode::Toggle &&
           (phase == DictationPhase::Starting || phase == DictationPhase::Listening);
}

void queue_stop_during_starting(Coordinator& c, std::string_view reason) {
    const bool queued = c.state.with([](DictationSessionState& s) {
        if (s.phase != DictationPhase::Starting) return false;
        s.pending_stop = true;
        return true;
    });
    if (!queued) return;
    log::info("[coord] {} during Starting — queued", reason);
    stop_recorder_while_connecting(c);
}

void spawn_background_begin(Coordinator& c) {
    c.runtime().spawn_blocking([self = c.shared_from_this()] { run_background_begin(*self); });
}

void handle_hotkey_pressed(Coordinator& c) {
    if (c.trigger_held.exchange(true)) return;
    const bool stop_edge = is_stop_edge(c);

    const Clock::SteadyTime now = c.clock().steady_now();
    struct Debounce {
        bool accepted;
        bool within;
    };
    const Debounce d = c.last_accepted_press.with([&](std::optional<Clock::SteadyTime>& last) {
        const bool within = last && (now <= *last || now - *last < kDebounce);
        const bool accepted = stop_edge || !within;
        if (accepted) last = now;
        return Debounce{accepted, within};
    });
    if (!d.accepted) {
        log::info("[coord] hotkey pressed edge debounced (< {} ms since last dispatch)", kDebounceMs);
        return;
    }
    if (d.within) log::info("[coord] hotkey stop edge bypassed debounce (< {} ms since last dispatch)", kDebounceMs);

    if (const RouteSnapshot route = route_snapshot(c); route.phase == DictationPhase::Idle && route.qa_armed) {
        qa_option_edge(c);
        return;
    }

    const prefs::HotkeyMode mode = c.preferences_snapshot().hotkey.mode;
    const DictationPhase phase = c.dictation_phase();
    log::info("[coord] hotkey pressed (mode={}, phase={})", mode_name(mode), dictation_phase_name(phase));
    switch (mode) {
        case prefs::HotkeyMode::Toggle:
            if (phase == DictationPhase::Idle) toggle_press_in_idle(c, now);
            else if (phase == DictationPhase::Starting) queue_stop_during_starting(c, "toggle stop edge");
            else if (phase == DictationPhase::Listening) (void)end_dictation_session(c);
            return;
        case prefs::HotkeyMode::Hold:
            if (phase == DictationPhase::Idle) spawn_background_begin(c);
            return;
        case prefs::HotkeyMode::DoubleClick: return;
    }
}

void handle_hotkey_released(Coordinator& c) {
    if (!c.trigger_held.exchange(false)) return;
    if (const RouteSnapshot route = route_snapshot(c); route.phase == DictationPhase::Idle && route.qa_armed) return;

    const prefs::HotkeyMode mode = c.preferences_snapshot().hotkey.mode;
    const DictationPhase phase = c.dictation_phase();
    log::info("[coord] hotkey released (mode={}, phase={})", mode_name(mode), dictation_phase_name(phase));
    if (mode != prefs::HotkeyMode::Hold) return;
    if (phase == DictationPhase::Listening) (void)end_dictation_session(c);
    else if (phase == DictationPhase::Starting) queue_stop_during_starting(c, "hold release edge");
}

}  // namespace qm::coord
