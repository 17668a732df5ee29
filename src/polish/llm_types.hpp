#pragma once
// The vocabulary every language-model call shares: the chat message, the failure kinds with the texts the user
// sees, and the wall-clock seconds used for token expiry.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::polish {

struct ChatMessage {
    std::string role;  // "system", "user" or "assistant"
    std::string content;
    bool operator==(const ChatMessage&) const = default;
};

struct LlmError {
    enum class Kind { NotConfigured, Network, Timeout, HttpStatus, BadResponse, AuthUnavailable };
    Kind kind = Kind::Network;
    std::string message;       // Network, BadResponse, AuthUnavailable
    std::uint16_t status = 0;  // HttpStatus
    std::string body;          // HttpStatus: at most 200 bytes, for the logs only

    static LlmError not_configured() { return {Kind::NotConfigured, {}, 0, {}}; }
    static LlmError network(std::string m) { return {Kind::Network, std::move(m), 0, {}}; }
    static LlmError timeout() { return {Kind::Timeout, {}, 0, {}}; }
    static LlmError http_status(std::uint16_t s, std::string b) { return {Kind::HttpStatus, {}, s, std::move(b)}; }
    static LlmError bad_response(std::string m) { return {Kind::BadResponse, std::move(m), 0, {}}; }
    static LlmError auth_unavailable(std::string m) { return {Kind::AuthUnavailable, std::move(m), 0, {}}; }

    // The text the user sees.
    std::string display() const;
    bool operator==(const LlmError&) const = default;
};

// One {"content", "role"} object per message, in list order.
nlohmann::json chat_messages_to_json(const std::vector<ChatMessage>& messages);

// Whole seconds since 1970-01-01 UTC; 0 for a clock set before that.
std::uint64_t unix_time_seconds();

}  // namespace qm::polish
