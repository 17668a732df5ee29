#include "account/account_api.hpp"

#include <mutex>

#include "account/verification.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "logging/logger.hpp"
#include "platform/known_folders.hpp"

namespace qm::account {

std::string account_api_base() {
    if (auto configured = platform::env_text(kAccountApiBaseVariable)) {
        if (auto trimmed = non_empty_trimmed(*configured)) return *trimmed;
    }
    return kDefaultAccountApiBase;
}

std::string account_error_message(std::string_view text) {
    auto has = [&](std::string_view fragment) { return text.find(fragment) != std::string_view::npos; };
    if (has("HTTP 401")) return kLoginExpired;
    if (has("HTTP 409") && has("设备")) return kDeviceLimitReached;
    if (has("builder error") || has("error sending request") || has("连接")) return kServiceUnreachable;
    return text::replace_all(text, "HTTP 500:", kServiceFailurePrefix);
}

std::string account_error_message(const Error& error) { return account_error_message(error.message()); }

Clock& AccountContext::time() const { return clock ? *clock : *system_clock(); }

VerifiedSessionCache& AccountContext::verification_cache() const {
    return cache ? *cache : process_verification_cache();
}

net::SenderContext AccountContext::sender() const {
    return net::SenderContext{client, clock, std::nullopt, deadline, cancel};
}

TextResult<CommercialSession> load_usable_session(const AccountContext& context) {
    auto stored = load_commercial_session();
    if (!stored) return std::unexpected(kLoadFailedPrefix + stored.error().message());
    if (!*stored) return std::unexpected(std::string(kLoginRequired));
    if (auto refusal = check_session_valid(**stored, context.time())) return std::unexpected(std::move(*refusal));
    return std::move(**stored);
}

namespace {

std::mutex g_refused_listener_mutex;
std::function<void()> g_refused_listener;

}  // namespace

void set_session_refused_listener(std::function<void()> listener) {
    std::lock_guard lock(g_refused_listener_mutex);
    g_refused_listener = std::move(listener);
}

bool is_session_refusal(std::string_view failure_text) { return failure_text.find("HTTP 401") != std::string_view::npos; }

void end_refused_session(const AccountContext& context, const CommercialSession& session) {
    {
        auto held = lock_session_file();
        auto stored = load_commercial_session();
        if (!stored || !*stored || (*stored)->token != session.token) return;
        context.verification_cache().clear();
        if (auto removed = delete_commercial_session(held); !removed) {
            log::warn("[commercial] the account service refused the session, but its file could not be removed: {}",
                      removed.error().message());
            return;
        }
    }
    log::info("[commercial] the account service refused the session; signed out");
    std::function<void()> listener;
    {
        std::lock_guard lock(g_refused_listener_mutex);
        listener = g_refused_listener;
    }
    if (listener) listener();
}

net::SessionCredentials credentials_of(const CommercialSession& session) {
    return net::SessionCredentials{session.token, session.device_id};
}

TextResult<nlohmann::json> post_account_json(const AccountContext& context, const CommercialSession& session,
                                             std::string_view path, const nlohmann::json& body) {
    auto answer =
        net::send_json_with_retry(account_api_base(), credentials_of(session), path, body, context.sender());
    if (!answer) {
        if (is_session_refusal(answer.error().message())) end_refused_session(context, session);
        return std::unexpected(account_error_message(answer.error()));
    }
    return std::move(*answer);
}

TextResult<nlohmann::json> get_account_json(const AccountContext& context, const CommercialSession& session,
                                            std::string_view path) {
    auto answer = net::send_with_retry(account_api_base(), credentials_of(session), path, context.sender());
    if (!answer) {
        if (is_session_refusal(answer.error().message())) end_refused_session(context, session);
        return std::unexpected(account_error_message(answer.error()));
    }
    return std::move(*answer);
}

}  // namespace qm::account
