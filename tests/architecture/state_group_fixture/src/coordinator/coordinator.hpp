#pragma once
// A Coordinator with two state groups, for the layer check's own test.
#include "coordinator/guarded.hpp"
#include "coordinator/session_slot.hpp"

namespace qm::coord {
struct QaState {
    bool panel_visible = false;
};
class Coordinator {
public:
    Guarded<QaState> qa_state{"qa_state"};
    SessionSlot<int> session_recorder{"session_recorder"};
    bool qa_panel_visible() const;
};
}  // namespace qm::coord
