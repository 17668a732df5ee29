#include "account/account_api.hpp"

#include "account/verification.hpp"
#include "core/text.hpp"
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

net::SenderContext AccountContext::sender() const { return net::SenderContext{client, clock}; }

std::expected<CommercialSession, std::string> load_usable_session(const AccountContext& context) {
    auto stored = load_commercial_session();
    if (!stored) return std::unexpected(kLoadFailedPrefix + stored.error().message());
    if (!*stored) return std::unexpected(std::string(kLoginRequired));
    if (auto refusal = check_session_valid(**stored, context.time())) return std::unexpected(std::move(*refusal));
    return std::move(**stored);
}

net::SessionCredentials credentials_of(const CommercialSession& session) {
    return net::SessionCredentials{session.token, session.device_id};
}

std::expected<nlohmann::json, std::string> post_account_json(const AccountContext& context,
                                                             const CommercialSession& session, std::string_view path,
                                                             const nlohmann::json& body) {
    auto answer =
        net::send_json_with_retry(account_api_base(), credentials_of(session), path, body, context.sender());
    if (!answer) return std::unexpected(account_error_message(answer.error()));
    return std::move(*answer);
}

std::expected<nlohmann::json, std::string> get_account_json(const AccountContext& context,
                                                            const CommercialSession& session, std::string_view path) {
    auto answer = net::send_with_retry(account_api_base(), credentials_of(session), path, context.sender());
    if (!answer) return std::unexpected(account_error_message(answer.error()));
    return std::move(*answer);
}

}  // namespace qm::account
