#pragma once
// The OpenAI-compatible chat-completions client and the machinery every language-model client shares: the
// request body with its per-provider reasoning option, the sender with one retry on a refused connection, the
// answer reader, the process-wide cache of HTTP clients keyed by time-out, and the one-shot polish.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"
#include "polish/llm_types.hpp"
#include "polish/prompts.hpp"
#include "polish/sse_reader.hpp"

namespace qm::polish {

// Largest answer body accepted from a language model, one-shot or streamed.
inline constexpr std::size_t kMaxLlmBodyBytes = 8 << 20;
inline constexpr std::chrono::milliseconds kRetryDelay{500};
inline constexpr std::size_t kBodyPreviewBytes = 200;

// A shared HTTP client with the overall per-request time-out it was built for.
struct LlmHttpClient {
    std::shared_ptr<net::HttpClient> http;
    std::chrono::seconds timeout{0};  // 0: none
    bool direct = false;
};

struct LlmSettings {
    std::string provider_id;
    std::string base_url;
    std::string api_key;
    std::string model;
    std::map<std::string, std::string> extra_headers;
    std::uint64_t timeout_secs = 30;
    float temperature = 0.3f;
    bool thinking = false;
    std::shared_ptr<LlmHttpClient> client;
};

// What a call may be interrupted by, and the clock its retry pause runs on.
struct CallContext {
    std::stop_token cancel;
    std::shared_ptr<Clock> clock;  // the real clock when empty
};

// The inputs of a polish as the clients take them.
struct PolishInputs {
    std::string raw_transcript;
    PolishMode mode = PolishMode::Light;
    std::vector<std::string> hotwords;
    std::string pack_prompt;
    PremiseInputs premise;
    std::vector<PriorTurn> prior_turns;
};

// The client of the cache for (timeout seconds, direct).
std::shared_ptr<LlmHttpClient> cached_llm_client(std::uint64_t timeout_secs, bool direct);
// Settings with their client attached: keyed by (timeout, is_loopback_url(base URL)).
LlmSettings shared_llm_client_for_endpoint(LlmSettings settings);
bool is_loopback_url(std::string_view url);

std::string chat_completions_url(std::string_view base_url);
nlohmann::json build_chat_request_body(const LlmSettings& settings, bool stream, const nlohmann::json& messages);

// The request as the clients prepare it: POST of the compact body with the given headers, the client's time-out,
// the body cap, and no redirects when a key is attached.
net::HttpRequest prepare_llm_post(const LlmHttpClient& client, std::string url,
                                  std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                  bool carries_key, const CallContext& ctx);
// One attempt, and a second one 500 ms later when the first could not connect (never after a time-out or once
// a response has begun).
std::expected<net::HttpResponse, LlmError> send_llm_request(const LlmHttpClient& client,
                                                            const net::HttpRequest& request, const CallContext& ctx);
// A response, or the failure it stands for: a transport failure, or a body past the cap (Network).
std::expected<net::HttpResponse, LlmError> accept_response(net::HttpResult result);
// The mapping of a final transport failure.
LlmError llm_error_from_http(const net::HttpError& error);

// The streamed chat-completions request of the settings: Content-Type, Accept "text/event-stream", the bearer key
// when one is stored, then the provider's extra headers, in that order.
net::HttpRequest prepare_chat_stream_request(const LlmSettings& settings, std::string url, const nlohmann::json& body,
                                             const CallContext& ctx);
// The client the settings carry (the cached one for their time-out when none is attached).
const LlmHttpClient& client_of(const LlmSettings& settings);
// The text of choices[0].delta.content of one streamed chat event; none when missing, not a string or empty.
const std::string* chat_stream_delta(const nlohmann::json& event);

std::expected<std::string, LlmError> send_chat_completion(const std::string& url, const LlmSettings& settings,
                                                          const nlohmann::json& body, const CallContext& ctx = {});
std::expected<std::string, LlmError> post_chat_completion(const LlmSettings& settings, std::string_view system_prompt,
                                                          std::string_view user_message, const CallContext& ctx = {});
std::expected<std::string, LlmError> parse_chat_completion(std::string_view body);
// The polish prompts of the inputs, with the "[style-pack] llm polish assembled" line for that provider.
PolishPrompts assemble_polish_prompts(const PolishInputs& inputs, std::string_view provider, std::string_view model);
std::expected<std::string, LlmError> polish_via_openai_compatible(const PolishInputs& inputs,
                                                                  const LlmSettings& settings,
                                                                  const CallContext& ctx = {});

// Compact JSON text as the clients send it (members in key order, non-ASCII unescaped).
std::string compact_json(const nlohmann::json& value);
// The parse of a body, or the reader's message.
TextResult<nlohmann::json> parse_json_text(std::string_view text);

}  // namespace qm::polish
