// Reaches the Coordinator's state groups from the command layer: every line below is refused.
#include "coordinator/coordinator.hpp"
#include "coordinator/guarded.hpp"

namespace qm::commands {
bool panel(coord::Coordinator& c) {
    // c.qa_state.with(...) in a comment is no use.
    const bool visible = c.qa_state.with([](const coord::QaState& q) { return q.panel_visible; });
    (void)c.session_recorder.take_if("s1");
    coord::Guarded<int> own{"own"};
    return visible && c.qa_panel_visible();
}
}  // namespace qm::commands
