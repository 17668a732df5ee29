#pragma once
// Puts a resource into one of the Coordinator's per-dictation slots for a test, as the session's own start-up
// would: stored through the slot's one store, against a state record whose current session is `session`.
// Whatever the slot held before is dropped.
#include <type_traits>
#include <utility>

#include "coordinator/guarded.hpp"
#include "coordinator/session_slot.hpp"
#include "coordinator/session_state.hpp"

namespace qm::testsupport {

template <class T>
void place_in_slot(coord::SessionSlot<T>& slot, const coord::SessionId& session, std::type_identity_t<T> value) {
    coord::Guarded<coord::DictationSessionState, coord::LockRank::Outer> as_current("test session");
    as_current.with([&](coord::DictationSessionState& s) { s.session_id = session; });
    (void)slot.store_if_current(as_current, session, std::move(value));
}

}  // namespace qm::testsupport
