#pragma once
// What travels over the phone WebSocket: the desktop's messages (compact JSON, keys in ascending order) and the
// reading of the phone's commands; the translation of the capsule state into status and level messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::remote {

// Compact JSON; "{}" when writing fails.
std::string to_json_or_empty_object(const nlohmann::json& value);

std::string auth_accepted_message();               // {"ok":true,"type":"auth"}
std::string auth_refused_message(bool locked);     // reason "locked" or "bad-pin"
std::string busy_message(std::string_view reason);

// 0, 1 or 2 texts (status, then level) for a `capsule:state` payload.
std::vector<std::string> capsule_state_to_phone_messages(std::string_view payload);
// The result message of a `remote:result` payload (one JSON string), or none.
std::optional<std::string> remote_result_to_phone_message(std::string_view payload);

// A phone's text command.
struct PhoneCommand {
    enum class Kind : std::uint8_t { Start, Stop, Cancel, SetInsert, Ignored } kind = Kind::Ignored;
    bool insert = true;  // SetInsert: the switch's value
};
PhoneCommand read_phone_command(std::string_view text);

// A binary audio message is taken when its length is even and from 2 to 65,536 bytes.
inline constexpr std::size_t kMaxAudioMessage = 65536;
inline bool audio_message_taken(std::size_t length) { return length >= 2 && length <= kMaxAudioMessage && length % 2 == 0; }

}  // namespace qm::remote
