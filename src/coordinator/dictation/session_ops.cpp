// Placeholder until the session record lands.
#include "coordinator/dictation/dictation.hpp"

namespace qm::coord {

std::optional<SessionId> begin_dictation_session_state(DictationSessionState&, Clock::SteadyTime, InsertionTarget,
                                                       std::optional<std::string>) {
    return std::nullopt;
}
SessionStartCheck session_start_aborted(Coordinator&, const SessionId&) { return SessionStartCheck::Stale; }
void reset_phase_if_current(Coordinator&, const SessionId&) {}
void store_asr_session(Coordinator&, const SessionId&, OpenedAsrProvider) {}
std::optional<SpeechSessionEntry> take_asr_session(Coordinator&, const SessionId&) { return std::nullopt; }
std::uint64_t buffered_audio_ms(const asr::AudioBuffer&) { return 0; }
void start_clipboard_image_snapshot(Coordinator&, const SessionId&) {}

}  // namespace qm::coord
