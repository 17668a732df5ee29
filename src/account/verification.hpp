#pragma once
// Binding this machine to the account and confirming with the service that the account is active, before a paid
// feature starts. A success is remembered for 300 seconds per token and device identifier.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "account/account_api.hpp"
#include "account/session_store.hpp"
#include "core/error.hpp"

namespace qm::account {

inline constexpr std::chrono::seconds kVerificationLifetime{300};
inline constexpr const char* kDeviceName = "Windows 设备";
inline constexpr const char* kBindPath = "/v1/devices/bind";
inline constexpr const char* kBootstrapPath = "/v1/client/bootstrap?platform=windows&appVersion=1.0.54";
inline constexpr const char* kAccountDisabled = "账号已停用，请联系管理员处理。";

// The one remembered verification. Its mutex is never held across a request.
class VerifiedSessionCache {
public:
    // A hit when the entry was made for this token and device identifier (byte for byte) at most 300 s before
    // `now` (300 inclusive).
    bool fresh(const CommercialSession& session, Clock::SteadyTime now) const;
    void remember(const CommercialSession& session, Clock::SteadyTime now);
    void clear();

private:
    struct Entry {
        std::string token;
        std::string device_id;
        Clock::SteadyTime verified_at;
    };
    mutable std::mutex mutex_;
    std::optional<Entry> entry_;
};

VerifiedSessionCache& process_verification_cache();

bool cached_verification(const CommercialSession& session, const AccountContext& context = {});

// Nothing when the stored session may be used for a paid feature, else the user message. Loads and checks the
// session, then (unless a fresh verification is remembered) binds the device, reads the account and stores what
// it learnt, as long as the session it checked is still the stored one. A session signed out while the service
// was asked gives the login-required refusal.
std::optional<std::string> verify_commercial_session(const AccountContext& context = {});

// What verify_commercial_session answers when it needs no request: the refusal of a stored session that cannot be
// used, or nothing at all (allowed) for one verified a short while ago; none when the service must be asked.
std::optional<std::optional<std::string>> known_verification(const AccountContext& context = {});

// The check before a dictation has a time limit of its own for all its requests together, shorter than the
// sender's limit of one attempt.
inline constexpr std::chrono::seconds kDictationCheckLimit{15};
// Shortens kDictationCheckLimit (whole seconds), for tests whose account service never answers.
inline constexpr const char* kDictationCheckLimitVariable = "QUILLMATE_DICTATION_CHECK_SECONDS";
// kDictationCheckLimit, or the shorter limit QUILLMATE_DICTATION_CHECK_SECONDS sets. Read on every call.
std::chrono::seconds dictation_check_limit();

// verify_commercial_session for a dictation: done within dictation_check_limit() (a service that does not answer
// in time gives the network sentence) and ended by a stop request on `stop`. `asking` is called (on this thread)
// before the service is asked, that is, unless the stored session was verified a short while ago.
std::optional<std::string> verify_before_dictation(const AccountContext& context, std::stop_token stop,
                                                   const std::function<void()>& asking = {});

// The account object of a bootstrap answer when its status is "active", else the user message.
TextResult<nlohmann::json> active_account_of(const nlohmann::json& bootstrap);

}  // namespace qm::account
