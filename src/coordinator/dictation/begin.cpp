// Placeholder until beginning lands.
#include "coordinator/dictation/dictation.hpp"

namespace qm::coord {

std::expected<void, std::string> begin_dictation_session(Coordinator&) {
    return std::unexpected(std::string(kDictationUnavailable));
}
void mark_session_started(Coordinator&, const SessionId&) {}
std::expected<void, std::string> start_session_recorder(Coordinator&, const SessionId&, std::string_view,
                                                        std::shared_ptr<asr::AudioSink>) {
    return std::unexpected(std::string(kDictationUnavailable));
}

}  // namespace qm::coord
