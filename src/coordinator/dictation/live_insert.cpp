// Placeholder until typing while speaking lands.
#include "coordinator/dictation/dictation.hpp"

namespace qm::coord {

bool live_insert_eligible(Coordinator&) { return false; }
void start_live_insert(Coordinator&, const SessionId&, asr::StreamingAsrClient&) {}
std::optional<TyperOutcome> finish_live_insert(Coordinator&, const SessionId&, std::optional<std::string>) {
    return std::nullopt;
}
void finish_live_insert_detached(Coordinator&, const SessionId&) {}
StreamingInsertOutcome streaming_insert(Coordinator&, const polish::PolishRequest& request, std::string transcript) {
    (void)request;
    return {std::move(transcript), std::nullopt, false};
}

}  // namespace qm::coord
