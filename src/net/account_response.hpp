#pragma once
// Reading a reply of the account service: a success value or the service's own error message.
// The cloud-account subsystem uses the same reader for its requests.
#include <nlohmann/json.hpp>

#include <string_view>

#include "core/error.hpp"

namespace qm::net {

inline constexpr const char* kAccountServiceFallbackError = "账号服务返回异常，请稍后再试。";

// A 2xx reply whose body is not an object with "ok": false gives its JSON value (an empty object when the body
// is not JSON). Anything else fails with "HTTP <status>: <message>", the message being the text error.message,
// else the text message of the reply, else the fallback text.
Result<nlohmann::json> parse_account_error(long status, std::string_view body);

}  // namespace qm::net
