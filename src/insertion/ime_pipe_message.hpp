#pragma once
// The messages of the IME submit pipe as the desktop program writes and reads them: one compact JSON object and
// a line feed each way, tagged by its "type".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/error.hpp"

namespace qm::insertion {

enum class ImeSubmitStatus { Committed, Rejected, Failed };

struct SubmitTextMessage {
    std::uint32_t protocolVersion = 1;
    std::string sessionId;
    std::string text;
    std::string createdAt;
    bool operator==(const SubmitTextMessage&) const = default;
};
struct SubmitResultMessage {
    std::uint32_t protocolVersion = 1;
    std::string sessionId;
    ImeSubmitStatus status = ImeSubmitStatus::Failed;
    std::optional<std::string> errorCode;
    bool operator==(const SubmitResultMessage&) const = default;
};
struct ClientReadyMessage {
    std::uint32_t protocolVersion = 1;
    std::string clientId;
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;
    bool operator==(const ClientReadyMessage&) const = default;
};
struct CancelSessionMessage {
    std::uint32_t protocolVersion = 1;
    std::string sessionId;
    bool operator==(const CancelSessionMessage&) const = default;
};
struct PingMessage {
    std::uint32_t protocolVersion = 1;
    bool operator==(const PingMessage&) const = default;
};

using ImePipeMessage =
    std::variant<SubmitTextMessage, SubmitResultMessage, ClientReadyMessage, CancelSessionMessage, PingMessage>;

// "committed", "rejected", "failed".
std::string_view status_name(ImeSubmitStatus status);

// Compact JSON of the message followed by one line feed.
json::Result<std::string> encode_ime_pipe_message(const ImePipeMessage& message);
// One received line (trailing white space allowed) as a message.
json::Result<ImePipeMessage> parse_ime_pipe_message(std::string_view line);

}  // namespace qm::insertion
