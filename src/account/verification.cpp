#include "account/verification.hpp"

#include "core/error.hpp"
#include "logging/logger.hpp"
#include "platform/known_folders.hpp"

namespace qm::account {

bool VerifiedSessionCache::fresh(const CommercialSession& session, Clock::SteadyTime now) const {
    std::lock_guard lock(mutex_);
    return entry_ && entry_->token == session.token && entry_->device_id == session.device_id &&
           now - entry_->verified_at <= kVerificationLifetime;
}

void VerifiedSessionCache::remember(const CommercialSession& session, Clock::SteadyTime now) {
    std::lock_guard lock(mutex_);
    entry_ = Entry{session.token, session.device_id, now};
}

void VerifiedSessionCache::clear() {
    std::lock_guard lock(mutex_);
    entry_.reset();
}

VerifiedSessionCache& process_verification_cache() {
    static VerifiedSessionCache cache;
    return cache;
}

bool cached_verification(const CommercialSession& session, const AccountContext& context) {
    return context.verification_cache().fresh(session, context.time().steady_now());
}

TextResult<nlohmann::json> active_account_of(const nlohmann::json& bootstrap) {
    if (!bootstrap.is_object() || !bootstrap.contains("account"))
        return std::unexpected(std::string(kServiceAnswerInvalid));
    const nlohmann::json& account = bootstrap["account"];
    if (!account.is_object()) return std::unexpected(std::string(kAccountDisabled));
    auto status = account.find("status");
    if (status == account.end() || !status->is_string() || status->get_ref<const std::string&>() != "active")
        return std::unexpected(std::string(kAccountDisabled));
    return account;
}

namespace {

std::optional<std::string> verify_session(const AccountContext& context, const std::function<void()>& asking) {
    auto session = load_usable_session(context);
    if (!session) return session.error();
    if (cached_verification(*session, context)) return std::nullopt;
    if (asking) asking();

    nlohmann::json bind = {{"deviceId", session->device_id}, {"deviceName", kDeviceName}, {"platform", "windows"}};
    if (auto bound = post_account_json(context, *session, kBindPath, bind); !bound) return bound.error();
    auto bootstrap = get_account_json(context, *session, kBootstrapPath);
    if (!bootstrap) return bootstrap.error();
    auto account = active_account_of(*bootstrap);
    if (!account) return account.error();

    // Store what the service said, unless the session was signed out or replaced meanwhile: that newer state
    // stands. The cache is filled under the same lock, so a hand-over cannot slip in between and leave a stale
    // entry behind.
    auto held = lock_session_file();
    auto stored = load_commercial_session();
    if (stored && (!*stored || (*stored)->token != session->token || (*stored)->device_id != session->device_id)) {
        log::info("[commercial] session changed during verification; result not stored");
        if (!*stored) return std::string(kLoginRequired);
        return std::nullopt;
    }
    Status saved = stored ? Status{} : Status(fail(stored.error()));
    if (stored) {
        CommercialSession fresh = std::move(**stored);
        if (auto id = account->find("id"); id != account->end() && id->is_string())
            fresh.account_id = id->get<std::string>();
        if (auto email = account->find("email"); email != account->end() && email->is_string())
            fresh.email = email->get<std::string>();
        fresh.last_account_status = "active";
        fresh.last_verified_at = session_timestamp(context.time().now());
        saved = save_commercial_session(fresh, held);
    }
    if (!saved) log::warn("[commercial] save verified session failed: {}", saved.error().message());
    context.verification_cache().remember(*session, context.time().steady_now());
    return std::nullopt;
}

}  // namespace

std::optional<std::optional<std::string>> known_verification(const AccountContext& context) {
    auto session = load_usable_session(context);
    if (!session) return std::optional<std::string>(session.error());
    if (cached_verification(*session, context)) return std::optional<std::string>();
    return std::nullopt;
}

std::optional<std::string> verify_commercial_session(const AccountContext& context) {
    return verify_session(context, {});
}

std::chrono::seconds dictation_check_limit() {
    return platform::env_shortened_limit(kDictationCheckLimitVariable, kDictationCheckLimit);
}

std::optional<std::string> verify_before_dictation(const AccountContext& context, std::stop_token stop,
                                                   const std::function<void()>& asking) {
    AccountContext limited = context;
    limited.deadline = context.time().steady_now() + dictation_check_limit();
    limited.stop = std::move(stop);
    return verify_session(limited, asking);
}

}  // namespace qm::account
