#pragma once
// The common ground of every account-service request: where the service lives, what a request needs (client,
// clock, verification cache), the start every request shares (a usable stored session) and the user message of a
// failed request.
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/session_store.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"
#include "net/retrying_sender.hpp"

namespace qm::account {

class VerifiedSessionCache;

// The built-in address of the account service; FERNCAST_API_BASE replaces it.
inline constexpr const char* kDefaultAccountApiBase = "https://api.ferncast.cn";
inline constexpr const char* kAccountApiBaseVariable = "FERNCAST_API_BASE";

inline constexpr const char* kLoadFailedPrefix = "读取账号状态失败：";
inline constexpr const char* kServiceAnswerInvalid = "账号服务返回异常，请稍后再试。";
inline constexpr const char* kDeviceLimitReached = "这个账号绑定设备已满，请在账号页解绑旧设备后再试。";
inline constexpr const char* kServiceUnreachable = "账号服务暂时连不上，请检查网络后再试。";
inline constexpr const char* kServiceFailurePrefix = "账号服务异常：";

inline constexpr const char* kServiceRefusedInEnglish = "账号服务没有完成这次操作，请稍后再试。";

// FERNCAST_API_BASE trimmed when it holds text, else the built-in address. Read on every call.
std::string account_api_base();

// The account service's own text of a failure as the user reads it: a known English text becomes its Chinese
// sentence, any other text without Chinese the general kServiceRefusedInEnglish (the English is logged in both
// cases); a text with Chinese stands as sent.
std::string account_service_text(std::string_view sent);

// The user message of a failed account request (a transport error of the sender, or "HTTP <status>: <message>").
// The known English texts of the service come out as their Chinese sentences.
std::string account_error_message(const Error& error);
std::string account_error_message(std::string_view error_text);

// What account operations run with. Empty members stand for the program's own: the shared HTTP client, the real
// clock and the process-wide verification cache. A deadline (on the clock) bounds all the requests of one
// operation together; a stop request on `stop` ends them.
struct AccountContext {
    std::shared_ptr<net::HttpClient> client;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<VerifiedSessionCache> cache;
    std::optional<Clock::SteadyTime> deadline{};
    std::stop_token stop{};

    Clock& time() const;
    VerifiedSessionCache& verification_cache() const;
    net::SenderContext sender() const;
};

// The start of every account request: the stored session, checked. Failures are the user messages
// "读取账号状态失败：<load error>", the login-required refusal and those of check_session_valid.
TextResult<CommercialSession> load_usable_session(const AccountContext& context);

// The sender's view of a session.
net::SessionCredentials credentials_of(const CommercialSession& session);

// Called (on the thread of the refused request) after the account service refused the stored session with 401 and
// the program's session file was removed for it, so that the pages end their copy of the sign-in too.
void set_session_refused_listener(std::function<void()> listener);

// The account service refused `session` (HTTP 401): when the session file still holds that token, it is removed and
// the listener is told. A session signed out or replaced meanwhile is left alone.
void end_refused_session(const AccountContext& context, const CommercialSession& session);

// A request's failure text that says the account service refused the session.
bool is_session_refusal(std::string_view failure_text);

// POST base+path with the session's credentials; a failure is already the user message. A 401 ends the session.
TextResult<nlohmann::json> post_account_json(const AccountContext& context, const CommercialSession& session,
                                             std::string_view path, const nlohmann::json& body);
// GET base+path with the session's credentials; a failure is already the user message. A 401 ends the session.
TextResult<nlohmann::json> get_account_json(const AccountContext& context, const CommercialSession& session,
                                            std::string_view path);

}  // namespace qm::account
