// Placeholder until the edges land.
#include "coordinator/dictation/dictation.hpp"

namespace qm::coord {

void handle_hotkey_pressed(Coordinator&) {}
void handle_hotkey_released(Coordinator&) {}
bool is_stop_edge(Coordinator&) { return false; }
void queue_stop_during_starting(Coordinator&, std::string_view) {}
void spawn_background_begin(Coordinator&) {}
void cancel_session(Coordinator&) {}
void stop_qa_recorder(Coordinator&) {}
void watch_cancel_flag(Coordinator&, std::shared_ptr<std::atomic<bool>>) {}

}  // namespace qm::coord
