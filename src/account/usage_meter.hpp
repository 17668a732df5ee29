#pragma once
// Usage reports to the account service: recognised audio after a dictation or QA voice session, and an estimate of
// the language-model tokens after a polish, translation, generation, QA answer or repolish. Each report is sent
// once (the sender retries only a failed connection); a failed report is not kept for later.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_api.hpp"

namespace qm::account {

inline constexpr const char* kUsagePath = "/v1/usage/meter";
inline constexpr const char* kMeteredModel = "deepseek-v4-flash";
inline constexpr const char* kMeterProvider = "client_meter";

// ceil(chars / 1.7), at least 1.
std::uint64_t estimate_tokens(std::uint64_t chars);

// The two report bodies.
nlohmann::json asr_usage_body(std::string_view device_id, std::string_view event_id, double audio_seconds);
nlohmann::json text_usage_body(std::string_view device_id, std::string_view event_id, std::string_view task,
                               std::uint64_t input_chars, std::uint64_t output_chars);

// Nothing on success, else the user message. Nothing is sent for a length <= 0 (after the session check); a length
// that is not a number is sent as null.
std::optional<std::string> meter_asr_usage(std::string_view event_id, double audio_seconds,
                                           const AccountContext& context = {});
// Nothing on success, else the user message. The counts are Unicode characters.
std::optional<std::string> meter_text_usage(std::string_view event_id, std::string_view task,
                                            std::uint64_t input_chars, std::uint64_t output_chars,
                                            const AccountContext& context = {});

}  // namespace qm::account
