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

void store_asr_session(Coordinator& c, const SessionId& session, OpenedAsrProvider provider) {
    c.speech_session.set(SpeechSessionEntry{std::move(provider), session});
}

bool store_asr_session_if_current(Coordinator& c, const SessionId& session, OpenedAsrProvider provider) {
    // The check and the store happen under the state lock: a newer session cannot begin in between and have its
    // entry displaced by this older one.
    const bool stored = c.state.with_nested(
        c.speech_session, [&](const DictationSessionState& s, std::optional<SpeechSessionEntry>& slot) {
            if (s.session_id != session) return false;
            slot = SpeechSessionEntry{std::move(provider), session};
            return true;
        });
    if (!stored) close_asr_session(provider);
    return stored;
}

std::optional<SpeechSessionEntry> take_asr_session(Coordinator& c, const SessionId& session) {
    return c.speech_session.with([&](std::optional<SpeechSessionEntry>& slot) {
        std::optional<SpeechSessionEntry> taken;
        if (slot && slot->session_id == session) taken = std::exchange(slot, std::nullopt);
        return taken;
    });
}

std::uint64_t buffered_audio_ms(const asr::AudioBuffer& buffer) {
    const std::uint64_t bytes = buffer.size();
    return bytes / 2 * 1000 / 16000;
}

void start_clipboard_image_snapshot(Coordinator& c, const SessionId& session) {
    c.clipboard_image.set(std::nullopt);
    std::weak_ptr<Coordinator> weak = c.weak_from_this();
    c.runtime().spawn_blocking([weak, session] {
        if (auto strong = weak.lock()) snapshot_clipboard_image(*strong, session);
    });
}

}  // namespace qm::coord
