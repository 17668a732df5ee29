#pragma once
// Recording a new capsule state and broadcasting it: the event "capsule:state" to the capsule and main pages
// (repeated 120 ms and 540 ms later for pages that were still loading), the main-thread window job when the state
// changed, and the delayed return to idle.
#include <cstdint>
#include <optional>
#include <string>

#include "coordinator/capsule_payload.hpp"

namespace qm::coord {

class Coordinator;

inline constexpr std::int64_t kCapsuleReemitFirstMs = 120;
inline constexpr std::int64_t kCapsuleReemitSecondMs = 540;

// Records the state (the generation counter rises only when it changed), then, once the application handle is
// bound, posts the window job (on a change) and sends the payload. Never fails; callable from any thread.
void emit_capsule_state(Coordinator& c, CapsuleState state, float level, std::uint64_t elapsed_ms,
                        std::optional<std::string> message, std::optional<std::uint32_t> inserted_chars);

// After `delay_ms`, shows idle unless a dictation is under way or a QA voice session is active.
void schedule_capsule_idle(Coordinator& c, std::uint64_t delay_ms);

}  // namespace qm::coord
