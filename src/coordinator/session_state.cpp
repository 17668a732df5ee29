#include "coordinator/session_state.hpp"

namespace qm::coord {

std::string_view dictation_phase_name(DictationPhase phase) {
    switch (phase) {
        case DictationPhase::Idle: return "Idle";
        case DictationPhase::Starting: return "Starting";
        case DictationPhase::Listening: return "Listening";
        case DictationPhase::Processing: return "Processing";
        case DictationPhase::Inserting: return "Inserting";
    }
    return "Idle";
}

std::uint64_t elapsed_ms_since(Clock::SteadyTime start, Clock::SteadyTime now) {
    if (now <= start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace qm::coord
