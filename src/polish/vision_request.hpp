#pragma once
// The vision request of a dictation with a copied image: a vision model (OpenAI-compatible chat completions) is
// asked for an internal observation of the image, which the content request then builds on. Its settings, request
// body, answer reader and the request itself.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "persistence/credentials/provider_endpoints.hpp"

namespace qm::polish {

inline constexpr std::string_view kVisionApiKeyVariable = "WECHAT_REPLY_ASSISTANT_API_KEY";
inline constexpr std::string_view kVisionApiBaseVariable = "WECHAT_REPLY_ASSISTANT_API_BASE";
inline constexpr std::string_view kVisionModelVariable = "WECHAT_REPLY_ASSISTANT_VISION_MODEL";
inline constexpr std::string_view kOcrModelVariable = "WECHAT_REPLY_ASSISTANT_OCR_MODEL";

// The built-in vision service: its OpenAI-compatible base address and model.
inline constexpr std::string_view kDefaultVisionBaseUrl = creds::kArkDefaultBaseUrl;
inline constexpr std::string_view kDefaultVisionModel = "hy-vision-2.0-instruct";

inline constexpr std::uint64_t kVisionTimeoutSecs = 12;
inline constexpr std::chrono::milliseconds kVisionCancelPoll{75};
inline constexpr std::size_t kVisionErrorBodyBytes = 220;

inline constexpr std::string_view kVisionCancelled = "视觉分析已取消";

struct VisionSettings {
    std::string api_key;
    std::string base_url;
    std::string model;
    // The built-in vision service (no address configured): the stored provider's extra headers stay home too.
    bool builtin_service = false;
};

// The key, base address and model of the next vision request. A stored provider key travels only to a base
// address that the user configured; the built-in vision service is used only with the key of the environment
// (or .env file).
TextResult<VisionSettings> resolve_vision_settings();

std::string_view vision_system_prompt(bool new_media);
std::string vision_user_text(std::string_view dictated);
nlohmann::json vision_request_body(std::string_view model, bool new_media, std::string_view dictated,
                                   std::string_view image_payload);

// The answer text of a chat-completions body, cleaned and trimmed; or the failure text.
TextOrError parse_vision_response(std::string_view body);
// The texts of the object elements ("text", else "content"), joined without separator.
std::string collect_content_text_parts(const nlohmann::json& parts);

// The vision model's observation of the image (a data URL) for the dictated task; none when the answer is blank.
// A connection that cannot be made is tried again (at most 10 sends); the request is limited to 12 seconds.
// `cancelled` is asked every 75 ms while the request runs: when it answers true the request is let go and the
// result is "视觉分析已取消". Every failure is the user text.
TextResult<std::optional<std::string>> request_vision_observation(std::shared_ptr<Clock> clock,
                                                                  std::string_view dictated,
                                                                  std::string_view image_data_url, bool new_media,
                                                                  const std::function<bool()>& cancelled);

}  // namespace qm::polish
