#include "net/retrying_sender.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "logging/logger.hpp"
#include "net/account_response.hpp"

namespace qm::net {

std::chrono::milliseconds retry_wait(int failed_attempt) {
    int exponent = std::clamp(failed_attempt - 1, 0, 3);
    return std::chrono::milliseconds(std::min(150 << exponent, 900));
}

std::chrono::milliseconds account_attempt_timeout() {
    const char* text = std::getenv(kAttemptTimeoutVariable);
    if (!text || !*text) return kAttemptTimeout;
    const std::string_view value(text);
    long seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc{} || end != value.data() + value.size() || seconds <= 0) return kAttemptTimeout;
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), kAttemptTimeout);
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url.append(path);
    return url;
}

void insert_device_id_header(HttpRequest& request, std::string_view device_id) {
    request.header("X-Device-Id", std::string(device_id));
}

HttpRequest build_account_request(std::string_view method, const std::string& url, const SessionCredentials& session,
                                  const nlohmann::json* body, std::chrono::milliseconds attempt_timeout) {
    HttpRequest request;
    request.method = std::string(method);
    request.url = url;
    request.timeout = attempt_timeout;
    request.max_response_bytes = kMaxAccountReplyBytes;
    request.header("Authorization", "Bearer " + session.token);
    request.header("Accept", "application/json");
    request.header("X-Client-Platform", kClientPlatform);
    request.header("X-Client-Version", kClientVersion);
    insert_device_id_header(request, session.device_id);
    if (body) {
        request.header("Content-Type", "application/json");
        request.body = body->dump();
    }
    return request;
}

namespace {

Result<nlohmann::json> send_loop(std::string_view method, std::string_view base, const SessionCredentials& session,
                                 std::string_view path, const nlohmann::json* body, const SenderContext& context) {
    std::shared_ptr<HttpClient> client = context.client ? context.client : shared_http_client();
    std::shared_ptr<Clock> clock = context.clock ? context.clock : system_clock();
    const std::string url = join_url(base, path);
    const std::chrono::milliseconds limit = context.attempt_timeout.value_or(account_attempt_timeout());
    if (body) {
        // A string that is not UTF-8 cannot be written as JSON: that is this request's error, sent nowhere.
        try {
            (void)body->dump();
        } catch (const nlohmann::json::exception&) {
            return fail("request body holds text that is not UTF-8");
        }
    }
    // The time left before the deadline, at most the attempt limit.
    auto attempt_limit = [&]() -> std::chrono::milliseconds {
        if (!context.deadline) return limit;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*context.deadline - clock->steady_now());
        return std::clamp(left, std::chrono::milliseconds(1), limit);
    };
    for (int attempt = 1;; ++attempt) {
        HttpRequest request = build_account_request(method, url, session, body, attempt_limit());
        request.stop = context.stop;
        HttpResult result = client->send(request);
        if (result) {
            if (result->body_over_limit)
                log::warn("[net] reply of {} over {} bytes, read as empty", url, kMaxAccountReplyBytes);
            else if (result->error_body_dropped)
                log::warn("[net] error reply of {} over {} bytes, read as empty", url, kMaxErrorBodyBytes);
            return parse_account_error(result->status, result->body);
        }
        auto wait = retry_wait(attempt);
        const bool no_time_left = context.deadline && clock->steady_now() + wait >= *context.deadline;
        if (!result.error().may_send_again() || attempt >= kMaxSendAttempts || no_time_left ||
            context.stop.stop_requested())
            return fail(result.error().text);
        log::warn("[net] transient failure (attempt {}/{}), retry in {}ms: {}", attempt, kMaxSendAttempts,
                  wait.count(), result.error().text);
        if (!clock->sleep_for(wait, context.stop)) return fail(result.error().text);
    }
}

}  // namespace

Result<nlohmann::json> send_with_retry(std::string_view base, const SessionCredentials& session,
                                       std::string_view path, const SenderContext& context) {
    return send_loop("GET", base, session, path, nullptr, context);
}

Result<nlohmann::json> send_json_with_retry(std::string_view base, const SessionCredentials& session,
                                            std::string_view path, const nlohmann::json& body,
                                            const SenderContext& context) {
    return send_loop("POST", base, session, path, &body, context);
}

}  // namespace qm::net
