#pragma once
// The state the capsule shows and the payload of the event "capsule:state".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::coord {

enum class CapsuleState : std::uint8_t {
    Idle = 0,
    Recording = 1,
    Transcribing = 2,
    Polishing = 3,
    Done = 4,
    Cancelled = 5,
    Error = 6,
};
// "idle", "recording", "transcribing", "polishing", "done", "cancelled", "error".
std::string_view capsule_state_name(CapsuleState state);

struct CapsulePayload {
    CapsuleState state = CapsuleState::Idle;
    float level = 0.0f;
    std::uint64_t elapsed_ms = 0;
    std::optional<std::string> message;
    std::optional<std::uint32_t> inserted_chars;
    bool translation = false;
    bool operating = false;
};

// Compact JSON {"state","level","elapsedMs","message","insertedChars","translation","operating"}: the level in
// the shortest form of the 32-bit float (null when not finite), absent texts and counts as null.
std::string serialize_capsule_payload(const CapsulePayload& payload);

}  // namespace qm::coord
