// Abandoning a dictation, stopping the QA panel's recorder, and handing a dictation cancel on to a run that watches
// for it (the coding agent's).
#include <chrono>
#include <functional>
#include <stop_token>

#include "coordinator/capsule_state.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

namespace {

using namespace std::chrono_literals;

constexpr auto kCancelWatchInterval = 120ms;

}  // namespace

void cancel_session(Coordinator& c) {
    struct Seen {
        bool act = false;
        DictationPhase phase = DictationPhase::Idle;
        SessionId session;
        std::stop_source start_stop;
        std::stop_source cancel_stop;
    };
    const Seen seen = c.state.with([](DictationSessionState& s) {
        Seen out;
        out.phase = s.phase;
        if (s.phase == DictationPhase::Starting || s.phase == DictationPhase::Listening ||
            s.phase == DictationPhase::Processing) {
            s.cancel_requested = true;
            out.act = true;
            out.session = s.session_id;
            out.start_stop = s.start_stop;
            out.cancel_stop = s.cancel_stop;
        }
        return out;
    });
    if (seen.phase == DictationPhase::Inserting) {
        log::info("[coord] cancel ignored — already in Inserting phase, can't undo paste");
        return;
    }
    if (!seen.act) return;
    // A start-up waiting on the network (the account, the speech service) gives up at once.
    if (seen.phase == DictationPhase::Starting) seen.start_stop.request_stop();
    // The text step's requests (a polish waiting on the model) end too: the dictation leaves Processing at once.
    seen.cancel_stop.request_stop();

    // Only what this session filled: a cancel racing with a newer session leaves that session's resources alone.
    stop_session_recorder(c, seen.session);
    finish_live_insert_detached(c, seen.session);
    c.restore_ime_profile_for_session(seen.session);

    if (seen.phase != DictationPhase::Processing) {
        // Only this session, and only while it is still starting or listening: a stop that took it to Processing
        // meanwhile owns the phase now (its end pipeline sees the cancel request and leaves Processing itself),
        // and a newer session is never reset.
        const Clock::SteadyTime now = c.clock().steady_now();
        c.state.with_nested(c.cooldown_until, [&](DictationSessionState& s, std::optional<Clock::SteadyTime>& until) {
            if (s.session_id != seen.session) return;
            if (s.phase == DictationPhase::Starting || s.phase == DictationPhase::Listening) {
                s.insertion_target = InsertionTarget{};
                s.phase = DictationPhase::Idle;
            }
            until = now + kDictationCooldown;
        });
    }
    emit_capsule_state(c, CapsuleState::Cancelled, 0.0f, 0, std::nullopt, std::nullopt);
    log::info("[coord] session cancelled (was {})", dictation_phase_name(seen.phase));
    schedule_capsule_idle(c, 2000);
}

void stop_qa_recorder(Coordinator& c) {
    // Taken out first, so that the recorder is stopped once.
    std::shared_ptr<recording::RecorderHandle> recorder = c.qa_recorder.take();
    if (!recorder) return;
    recorder->stop();
    release_recording_resources(c, kOwnerQa);
}

void watch_cancel(Coordinator& c, std::stop_source run, const std::function<bool()>& also_cancelled) {
    const std::stop_token stopped = run.get_token();
    while (!stopped.stop_requested()) {
        if ((also_cancelled && also_cancelled()) ||
            c.state.with([](const DictationSessionState& s) { return s.cancel_requested; })) {
            run.request_stop();
            return;
        }
        c.clock().sleep_for(kCancelWatchInterval, stopped);
    }
}

}  // namespace qm::coord
