#pragma once
// The binary frames of the Volcengine streaming recognizer, the JSON of the first request, and the text of a
// dictation derived from the service's result messages. Pure data handling.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "persistence/dictionary/hotword_lists.hpp"

namespace qm::asr::volcengine {

inline constexpr std::uint8_t kFullClientRequest = 1;
inline constexpr std::uint8_t kAudioOnlyRequest = 2;
inline constexpr std::uint8_t kFullServerResponse = 9;
inline constexpr std::uint8_t kErrorMessage = 15;

inline constexpr std::uint8_t kFlagsNone = 0;
inline constexpr std::uint8_t kFlagsSequence = 1;
inline constexpr std::uint8_t kFlagsLast = 2;
inline constexpr std::uint8_t kFlagsLastSequence = 3;

inline constexpr std::uint8_t kSerializationNone = 0;
inline constexpr std::uint8_t kSerializationJson = 1;

inline constexpr std::size_t kMaxHotwords = 80;

std::vector<std::uint8_t> encode_frame(std::uint8_t type, std::uint8_t flags, std::uint8_t serialization,
                                       std::span<const std::uint8_t> payload, std::optional<std::int32_t> sequence);
// The 12-byte last packet carrying minus `sequence`.
std::vector<std::uint8_t> last_packet(std::uint32_t sequence);

// The selected hot words: enabled, trimmed, not blank, distinct ignoring ASCII case, at most 80.
std::vector<std::string> select_hotwords(const std::vector<vocab::HotwordEntry>& entries);
nlohmann::json build_full_request(const std::vector<vocab::HotwordEntry>& entries, const std::string& connect_id);

struct Unreadable {
    std::vector<std::uint8_t> raw;
};
struct ErrorFrame {
    std::uint32_t code = 0;
    std::string message;
};
struct Response {
    bool final = false;
    std::vector<std::uint8_t> payload;
};
struct Other {};
using ServerFrame = std::variant<Unreadable, ErrorFrame, Response, Other>;

// Decodes one binary message. A declared length is checked against the bytes present before anything is copied.
ServerFrame decode_server_frame(std::span<const std::uint8_t> bytes);

// "[asr] 帧解析失败 raw=..." with the first 32 bytes in hex.
std::string unreadable_log_hex(std::span<const std::uint8_t> raw);

// The text of a full server response; none when the payload holds no usable result.
std::optional<std::string> result_text(std::span<const std::uint8_t> payload);

// Cuts a text that repeats itself back to its first occurrence (texts of at least 20 characters).
std::string collapse_repetition(const std::string& text);

}  // namespace qm::asr::volcengine
