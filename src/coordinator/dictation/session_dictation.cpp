#include "coordinator/dictation/session_dictation.hpp"

#include "coordinator/capsule_state.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "core/error.hpp"
#include "hotkeys/hotkey_service.hpp"

namespace qm::coord {

TextStatus start_dictation_session(Coordinator& c) {
    // A cancelled dictation still winding down (its requests end within a moment) would make the begin a success
    // that starts nothing: the caller is told why instead.
    const bool winding_down = c.state.with([](const DictationSessionState& s) {
        return s.cancel_requested && s.phase != DictationPhase::Idle && s.phase != DictationPhase::Inserting;
    });
    if (winding_down) return std::unexpected(std::string(kCancelStillEnding));
    return begin_dictation_session(c);
}

TextStatus stop_dictation_session(Coordinator& c) {
    if (c.dictation_phase() == DictationPhase::Starting) {
        queue_stop_during_starting(c, "manual stop");
        return {};
    }
    return end_dictation_session(c);
}

void show_ai_task_cancelled(Coordinator& c) {
    emit_capsule_state(c, CapsuleState::Cancelled, 0.0f, 0, std::string(hotkeys::kAiCancelledMessage), std::nullopt);
    schedule_capsule_idle(c, 1200);
}

void cancel_dictation_and_ai_task(Coordinator& c) {
    if (c.ai_task.cancel()) {
        show_ai_task_cancelled(c);
    }
    cancel_session(c);
}

TextStatus SessionDictation::start() {
    if (!c_) return std::unexpected(std::string(kDictationUnavailable));
    return start_dictation_session(*c_);
}

TextStatus SessionDictation::stop() {
    if (!c_) return std::unexpected(std::string(kDictationUnavailable));
    return stop_dictation_session(*c_);
}

void SessionDictation::cancel() {
    if (c_) cancel_dictation_and_ai_task(*c_);
}

}  // namespace qm::coord
