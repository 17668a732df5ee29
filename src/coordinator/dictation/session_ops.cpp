// The session record's transitions and start check, and the per-session speech-session slot.
#include "coordinator/dictation/begin.hpp"
#include "coordinator/dictation/dictation.hpp"

#include "core/uuid.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

std::optional<SessionId> begin_dictation_session_state(DictationSessionState& state, Clock::SteadyTime now,
                                                       InsertionTarget target, std::optional<std::string> front_app) {
    if (state.phase != DictationPhase::Idle) return std::nullopt;
    state.phase = DictationPhase::Starting;
    state.started_at = now;
    state.pending_stop = false;
    state.cancel_requested = false;
    state.start_stop = std::stop_source();
    state.cancel_stop = std::stop_source();
    state.insertion_target = std::move(target);
    state.session_id = uuid_v4();
    state.front_window_title = std::move(front_app);
    state.operating = false;
    return state.session_id;
}

SessionStartCheck session_start_check(const DictationSessionState& state, const SessionId& session) {
    if (state.session_id != session) return SessionStartCheck::Stale;
    if (state.cancel_requested || state.phase != DictationPhase::Starting) return SessionStartCheck::Aborted;
    return SessionStartCheck::Proceed;
}

SessionStartCheck session_start_aborted(Coordinator& c, const SessionId& session) {
    return c.state.with([&](const DictationSessionState& s) { return session_start_check(s, session); });
}

void reset_phase_if_current(Coordinator& c, const SessionId& session) {
    c.state.with([&](DictationSessionState& s) {
        if (s.session_id == session) s.phase = DictationPhase::Idle;
    });
}

bool session_cancelled_or_replaced(Coordinator& c, const SessionId& session) {
    return c.state.with(
        [&](const DictationSessionState& s) { return s.session_id != session || s.cancel_requested; });
}

void leave_session_if_current(Coordinator& c, const SessionId& session) {
    c.state.with([&](DictationSessionState& s) {
        if (s.session_id != session) return;
        s.phase = DictationPhase::Idle;
        s.insertion_target = {};
    });
}

bool store_asr_session_if_current(Coordinator& c, const SessionId& session, OpenedAsrProvider provider) {
    // The check and the store happen under the state lock: a newer session cannot begin in between and have its
    // entry displaced by this older one.
    SlotStore<OpenedAsrProvider> store = c.speech_session.store_if_current(c.state, session, std::move(provider));
    if (store.refused) close_asr_session(*store.refused);
    // A speech session an earlier session left behind is dropped (after the lock): that session's own start-up or
    // ending still holds its recognizer and closes it.
    return store.stored;
}

std::optional<OpenedAsrProvider> take_asr_session(Coordinator& c, const SessionId& session) {
    return c.speech_session.take_if(session);
}

std::uint64_t buffered_audio_ms(const asr::AudioBuffer& buffer) {
    const std::uint64_t bytes = buffer.size();
    return bytes / 2 * 1000 / 16000;
}

void start_clipboard_image_snapshot(Coordinator& c, const SessionId& session) {
    (void)c.clipboard_image.clear();
    std::weak_ptr<Coordinator> weak = c.weak_from_this();
    c.runtime().spawn_blocking([weak, session] {
        if (auto strong = weak.lock()) snapshot_clipboard_image(*strong, session);
    });
}

}  // namespace qm::coord
