#include "account/account_api.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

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

namespace {

// The failures the account service words in English, as it sends them, and the sentence the user reads.
struct KnownServiceText {
    std::string_view sent;
    std::string_view shown;
};

constexpr KnownServiceText kKnownServiceTexts[] = {
    {"invalid credentials", "账号或密码不正确，请检查后再试。"},
    {"customer number already exists", "这个客户编号已经有客户在用，请换一个编号。"},
};

std::optional<std::string_view> known_service_text(std::string_view text) {
    const std::string lower = text::ascii_lower(text);
    for (const auto& known : kKnownServiceTexts)
        if (lower.find(known.sent) != std::string::npos) return known.shown;
    return std::nullopt;
}

bool holds_only_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string account_service_text(std::string_view sent) {
    const auto known = known_service_text(sent);
    if (!known && !holds_only_ascii(sent)) return std::string(sent);
    log::info("[commercial] the account service answered \"{}\"", sent);
    return std::string(known.value_or(kServiceRefusedInEnglish));
}

std::string account_error_message(std::string_view text) {
    if (known_service_text(text)) return account_service_text(text);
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
    return net::SenderContext{client, clock, std::nullopt, deadline, stop};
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

bool is_session_refusal(std::string_view failure_text) {
    return failure_text.find("HTTP 401") != std::string_view::npos;
}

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
