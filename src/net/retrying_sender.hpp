#pragma once
// The two senders of account-service requests. They add the client headers, give every attempt a time limit (a
// peer that accepts and never answers ends the attempt), retry a request only when the host could not be reached
// and nothing of it was sent (HttpError::may_send_again; at most 10 sends, waiting 150, 300, 600 and then 900 ms
// between them), and read the reply with parse_account_error.
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace qm::net {

inline constexpr int kMaxSendAttempts = 10;
// The limit of one attempt, GET and POST alike: connect, send, wait and receive.
inline constexpr std::chrono::seconds kAttemptTimeout{75};
// Shortens the attempt limit (whole seconds, at most kAttemptTimeout), for tests that stall the service.
inline constexpr const char* kAttemptTimeoutVariable = "QUILLMATE_ACCOUNT_ATTEMPT_SECONDS";
inline constexpr const char* kClientPlatform = "windows";
inline constexpr const char* kClientVersion = "1.0.54";
// Account-service replies are small JSON documents; a longer body is not read and counts as an empty one.
inline constexpr std::size_t kMaxAccountReplyBytes = 4 * 1024 * 1024;

// What a sender needs of the stored account session.
struct SessionCredentials {
    std::string token;
    std::string device_id;
};

// Where a sender sends and how it waits; the defaults are the shared client, the real clock and
// account_attempt_timeout(). With a deadline (on the context's clock) no attempt runs past it and no retry starts
// that could not run before it; a stop request on `stop` ends the attempt under way and every retry.
struct SenderContext {
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<Clock> clock;
    std::optional<std::chrono::milliseconds> attempt_timeout{};
    std::optional<Clock::SteadyTime> deadline{};
    std::stop_token stop{};
};

// kAttemptTimeout, or the shorter limit QUILLMATE_ACCOUNT_ATTEMPT_SECONDS sets. Read on every call.
std::chrono::milliseconds account_attempt_timeout();

// The wait after failed attempt n (1-based): 150 * 2^min(n-1, 3) ms, capped at 900 ms.
std::chrono::milliseconds retry_wait(int failed_attempt);

// The base address without its trailing slashes, then the path.
std::string join_url(std::string_view base, std::string_view path);

// Adds X-Device-Id; a value with a control character (tab allowed) puts the request in the failed state.
void insert_device_id_header(HttpRequest& request, std::string_view device_id);

// The request of one attempt, as the senders build it.
HttpRequest build_account_request(std::string_view method, const std::string& url, const SessionCredentials& session,
                                  const nlohmann::json* body,
                                  std::chrono::milliseconds attempt_timeout = kAttemptTimeout);

// GET base+path, each attempt within the context's limit. Blocks the calling thread for the attempts and the
// waits between them (through the context's clock); run it on the blocking pool.
Result<nlohmann::json> send_with_retry(std::string_view base, const SessionCredentials& session,
                                       std::string_view path, const SenderContext& context = {});
// POST base+path with the JSON body, with the same limit per attempt.
Result<nlohmann::json> send_json_with_retry(std::string_view base, const SessionCredentials& session,
                                            std::string_view path, const nlohmann::json& body,
                                            const SenderContext& context = {});

}  // namespace qm::net
