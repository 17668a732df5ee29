#pragma once
// What the Coordinator's live-insertion slot holds while a dictation types its partial transcript: the sending
// end of the typer's delta channel, the typer's completion and the state the recognizer's listener feeds.
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "coordinator/session_state.hpp"
#include "polish/delta_channel.hpp"

namespace qm::coord {

// What a typer typed, in order, and why it stopped typing (none when it typed everything it was given).
struct TyperOutcome {
    std::string typed;
    std::optional<std::string> failure;
    bool focus_left = false;  // typing stopped because the target window was no longer in front
    bool operator==(const TyperOutcome&) const = default;
};

struct LiveInsertState;

struct LiveInsertHandle {
    polish::DeltaSender sender;
    std::future<TyperOutcome> typer;
    // The listener's state; finishing detaches it so that no delta can follow.
    std::shared_ptr<LiveInsertState> state;
};

}  // namespace qm::coord
