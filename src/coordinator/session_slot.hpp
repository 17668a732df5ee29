#pragma once
// A per-dictation resource of the Coordinator (the speech session, the session's recorder, the live insertion,
// the copied image) kept in a slot tagged with the session that stored it. The slot has no unconditional store:
//   - store_if_current stores only while the session is still the current one, checked under the state lock, so
//     that a start-up overtaken by a newer session can never displace that session's resource;
//   - take_if hands the resource to the session that stored it, and to no other.
// Whatever a store displaces or refuses comes back to the caller, which disposes of it (stops, closes) after the
// locks are released.
#include <optional>
#include <string_view>
#include <utility>

#include "coordinator/guarded.hpp"
#include "coordinator/session_state.hpp"

namespace qm::coord {

// A resource with the session it belongs to.
template <class T>
struct SessionTagged {
    T value;
    SessionId session_id;
};

// What store_if_current did: stored (and then perhaps displaced an earlier session's entry), or refused the
// value, which comes back.
template <class T>
struct SlotStore {
    bool stored = false;
    std::optional<T> refused;
    std::optional<SessionTagged<T>> displaced;
};

template <class T>
class SessionSlot {
public:
    // `name` names the slot's lock in the log: a string literal.
    explicit SessionSlot(std::string_view name) : slot_(name) {}

    // Stores `value` for `session` when, under the state lock, `session` is the current session and `also(state)`
    // holds.
    template <class Also>
    SlotStore<T> store_if_current(Guarded<DictationSessionState, LockRank::Outer>& state, const SessionId& session,
                                  T value, Also&& also) {
        SlotStore<T> out;
        out.stored = state.with_nested(
            slot_, [&](const DictationSessionState& s, std::optional<SessionTagged<T>>& slot) {
                if (s.session_id != session || !also(s)) return false;
                out.displaced = std::exchange(slot, SessionTagged<T>{std::move(value), session});
                return true;
            });
        if (!out.stored) out.refused.emplace(std::move(value));
        return out;
    }
    SlotStore<T> store_if_current(Guarded<DictationSessionState, LockRank::Outer>& state, const SessionId& session,
                                  T value) {
        return store_if_current(state, session, std::move(value), [](const DictationSessionState&) { return true; });
    }

    // Takes the resource out when `session` stored it; none (and the slot unchanged) otherwise.
    std::optional<T> take_if(const SessionId& session) {
        std::optional<SessionTagged<T>> taken = slot_.with([&](std::optional<SessionTagged<T>>& slot) {
            std::optional<SessionTagged<T>> out;
            if (slot && slot->session_id == session) out = std::exchange(slot, std::nullopt);
            return out;
        });
        if (!taken) return std::nullopt;
        return std::optional<T>(std::move(taken->value));
    }

    // A copy of the resource when `session` stored it.
    std::optional<T> copy_if(const SessionId& session) const
        requires std::is_copy_constructible_v<T>
    {
        return slot_.with([&](const std::optional<SessionTagged<T>>& slot) -> std::optional<T> {
            if (slot && slot->session_id == session) return slot->value;
            return std::nullopt;
        });
    }

    // Empties the slot whoever stored it; what it held comes back (to be disposed of after the lock).
    std::optional<SessionTagged<T>> clear() { return slot_.exchange(std::nullopt); }

    // The session whose resource the slot holds, if any.
    std::optional<SessionId> session() const {
        return slot_.with([](const std::optional<SessionTagged<T>>& slot) -> std::optional<SessionId> {
            if (!slot) return std::nullopt;
            return slot->session_id;
        });
    }

private:
    Guarded<std::optional<SessionTagged<T>>, LockRank::Nested> slot_;
};

}  // namespace qm::coord
