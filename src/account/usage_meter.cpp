#include "account/usage_meter.hpp"

#include <cmath>
#include <limits>

namespace qm::account {

std::uint64_t estimate_tokens(std::uint64_t chars) {
    double tokens = std::ceil(static_cast<double>(chars) / 1.7);
    if (!(tokens >= 1.0)) return 1;
    if (tokens >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(tokens);
}

nlohmann::json asr_usage_body(std::string_view device_id, std::string_view event_id, double audio_seconds) {
    nlohmann::json body = nlohmann::json::object();
    body["audioSeconds"] = std::isfinite(audio_seconds) ? nlohmann::json(audio_seconds) : nlohmann::json(nullptr);
    body["deviceId"] = device_id;
    body["eventId"] = std::string(event_id) + ".asr";
    body["type"] = "asr";
    return body;
}

nlohmann::json text_usage_body(std::string_view device_id, std::string_view event_id, std::string_view task,
                               std::uint64_t input_chars, std::uint64_t output_chars) {
    nlohmann::json body = nlohmann::json::object();
    body["deviceId"] = device_id;
    body["eventId"] = std::string(event_id) + ".text";
    body["inputTokens"] = estimate_tokens(input_chars);
    body["model"] = kMeteredModel;
    body["outputTokens"] = estimate_tokens(output_chars);
    body["provider"] = kMeterProvider;
    body["task"] = task;
    body["type"] = "manual";
    return body;
}

std::optional<std::string> meter_asr_usage(std::string_view event_id, double audio_seconds,
                                           const AccountContext& context) {
    auto session = load_usable_session(context);
    if (!session) return session.error();
    if (audio_seconds <= 0) return std::nullopt;
    auto sent = post_account_json(context, *session, kUsagePath,
                                  asr_usage_body(session->device_id, event_id, audio_seconds));
    if (!sent) return sent.error();
    return std::nullopt;
}

std::optional<std::string> meter_text_usage(std::string_view event_id, std::string_view task,
                                            std::uint64_t input_chars, std::uint64_t output_chars,
                                            const AccountContext& context) {
    auto session = load_usable_session(context);
    if (!session) return session.error();
    auto sent = post_account_json(context, *session, kUsagePath,
                                  text_usage_body(session->device_id, event_id, task, input_chars, output_chars));
    if (!sent) return sent.error();
    return std::nullopt;
}

}  // namespace qm::account
