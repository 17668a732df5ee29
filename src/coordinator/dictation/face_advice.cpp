// Placeholder until face advice lands.
#include "coordinator/dictation/dictation.hpp"

namespace qm::coord {

void snapshot_clipboard_image(Coordinator&, const SessionId&) {}
std::expected<std::optional<std::string>, std::string> request_vision_analysis(Coordinator&, std::string_view,
                                                                               const SessionId&, bool) {
    return std::optional<std::string>();
}

}  // namespace qm::coord
