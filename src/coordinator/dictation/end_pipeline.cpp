// Placeholder until the end pipeline lands.
#include "coordinator/dictation/dictation.hpp"

namespace qm::coord {

std::expected<void, std::string> end_dictation_session(Coordinator&) { return {}; }
void finish_dictation_with_message(Coordinator&, std::uint64_t, std::string) {}
std::string asr_failure_user_message(const asr::AsrError& error) { return asr::asr_error_message(error); }
std::string done_message(history::InsertStatus, bool) { return {}; }
std::string memo_save_error(std::string_view error) { return std::string(error); }
std::string reminder_save_error(std::string_view error) { return std::string(error); }

}  // namespace qm::coord
