// The two edges of the dictation hotkey: the held-key latch, the debounce, routing to the QA panel, toggle and hold
// modes, the stop queued while a dictation is still starting, and the cooldown after a dictation ends.
//
// An edge that ends the dictation does not run the end pipeline on the hotkey's own thread: that thread also
// carries Escape, which must reach the cancel while the pipeline recognises, polishes or waits. The pipeline runs
// as a task of its own, and the press and release edges that come after it wait in the edge lane and run in their
// order once it has returned, as if the hotkey thread had waited for it.
#include <chrono>
#include <exception>
#include <functional>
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

// True on the thread that runs the edge lane.
thread_local bool t_in_edge_lane = false;

// Runs one step of the lane; a step that throws is logged so that the lane never stays busy.
void run_lane_step(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        log::error("[coord] hotkey edge failed: {}", e.what());
    }
}

// Runs the edges queued behind a pipeline, in order, until none is left.
void drain_edge_lane(Coordinator& c) {
    for (;;) {
        std::function<void()> next = c.hotkey_edge_lane.with([](HotkeyEdgeLane& lane) -> std::function<void()> {
            if (lane.queued.empty()) {
                lane.busy = false;
                return {};
            }
            std::function<void()> edge = std::move(lane.queued.front());
            lane.queued.pop_front();
            return edge;
        });
        if (!next) return;
        run_lane_step(next);
    }
}

// Queues the edge behind the running pipeline; false when none runs (the caller runs the edge itself).
bool wait_in_edge_lane(Coordinator& c, std::function<void()> edge) {
    if (t_in_edge_lane) return false;
    return c.hotkey_edge_lane.with([&](HotkeyEdgeLane& lane) {
        if (!lane.busy) return false;
        lane.queued.push_back(std::move(edge));
        return true;
    });
}

// The end pipeline of an edge, as a task of its own (inline when the edge already runs in the lane).
void end_session_off_the_edge_thread(Coordinator& c) {
    if (t_in_edge_lane) {
        (void)end_dictation_session(c);
        return;
    }
    c.hotkey_edge_lane.with([](HotkeyEdgeLane& lane) { lane.busy = true; });
    auto run = [self = c.shared_from_this()] {
        t_in_edge_lane = true;
        run_lane_step([&] { (void)end_dictation_session(*self); });
        drain_edge_lane(*self);
        t_in_edge_lane = false;
    };
    try {
        c.runtime().spawn_blocking(run);
    } catch (const std::exception& e) {
        log::warn("[coord] end pipeline task could not be started ({}); running it on the hotkey thread", e.what());
        run();
    }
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
    const std::optional<SessionId> queued = c.state.with([](DictationSessionState& s) -> std::optional<SessionId> {
        if (s.phase != DictationPhase::Starting) return std::nullopt;
        s.pending_stop = true;
        return s.session_id;
    });
    if (!queued) return;
    log::info("[coord] {} during Starting — queued", reason);
    stop_recorder_while_connecting(c);
    // A start-up that is nearly done still gets to the words already spoken; one that waits on a slow network is
    // ended once the grace is over.
    std::weak_ptr<Coordinator> weak = c.weak_from_this();
    c.timers().schedule_after(kStopDuringStartGrace, [weak, session = *queued] {
        auto strong = weak.lock();
        if (!strong) return;
        const std::optional<std::stop_source> still_starting =
            strong->state.with([&](const DictationSessionState& s) -> std::optional<std::stop_source> {
                if (s.session_id != session || s.phase != DictationPhase::Starting) return std::nullopt;
                return s.start_stop;
            });
        if (!still_starting) return;
        log::info("[coord] dictation still starting {} ms after the stop — ending its start-up",
                  kStopDuringStartGrace.count());
        still_starting->request_stop();
    });
}

void spawn_background_begin(Coordinator& c) {
    c.runtime().spawn_blocking([self = c.shared_from_this()] { run_background_begin(*self); });
}

bool hotkey_edges_waiting(Coordinator& c) {
    return c.hotkey_edge_lane.with([](const HotkeyEdgeLane& lane) { return lane.busy; });
}

void handle_hotkey_pressed(Coordinator& c) {
    if (wait_in_edge_lane(c, [self = c.shared_from_this()] { handle_hotkey_pressed(*self); })) return;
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
            else if (phase == DictationPhase::Listening) end_session_off_the_edge_thread(c);
            return;
        case prefs::HotkeyMode::Hold:
            if (phase == DictationPhase::Idle) spawn_background_begin(c);
            return;
        case prefs::HotkeyMode::DoubleClick: return;
    }
}

void handle_hotkey_released(Coordinator& c) {
    if (wait_in_edge_lane(c, [self = c.shared_from_this()] { handle_hotkey_released(*self); })) return;
    if (!c.trigger_held.exchange(false)) return;
    if (const RouteSnapshot route = route_snapshot(c); route.phase == DictationPhase::Idle && route.qa_armed) return;

    const prefs::HotkeyMode mode = c.preferences_snapshot().hotkey.mode;
    const DictationPhase phase = c.dictation_phase();
    log::info("[coord] hotkey released (mode={}, phase={})", mode_name(mode), dictation_phase_name(phase));
    if (mode != prefs::HotkeyMode::Hold) return;
    if (phase == DictationPhase::Listening) end_session_off_the_edge_thread(c);
    else if (phase == DictationPhase::Starting) queue_stop_during_starting(c, "hold release edge");
}

}  // namespace qm::coord
