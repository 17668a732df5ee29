#include "coordinator/capsule_payload.hpp"

#include "json/writer.hpp"

namespace qm::coord {

std::string_view capsule_state_name(CapsuleState state) {
    switch (state) {
        case CapsuleState::Idle: return "idle";
        case CapsuleState::Recording: return "recording";
        case CapsuleState::Transcribing: return "transcribing";
        case CapsuleState::Polishing: return "polishing";
        case CapsuleState::Done: return "done";
        case CapsuleState::Cancelled: return "cancelled";
        case CapsuleState::Error: return "error";
    }
    return "idle";
}

std::string serialize_capsule_payload(const CapsulePayload& p) {
    json::Writer w(json::Layout::Compact);
    w.begin_object()
        .key("state").string(capsule_state_name(p.state))
        .key("level").f32(p.level)
        .key("elapsedMs").unsigned_integer(p.elapsed_ms)
        .key("message");
    if (p.message) w.string(*p.message); else w.null();
    w.key("insertedChars");
    if (p.inserted_chars) w.unsigned_integer(*p.inserted_chars); else w.null();
    w.key("translation").boolean(p.translation).key("operating").boolean(p.operating).end_object();
    return w.take();
}

}  // namespace qm::coord
