#pragma once
// The hand-over of the page's sign-in: storing the session the page obtained, signing out, and the status the page
// shows.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "account/account_api.hpp"
#include "core/error.hpp"

namespace qm::account {

inline constexpr const char* kDeviceIdMissing = "缺少本机设备 ID，请重新登录账号。";

struct SessionHandOver {
    std::optional<std::string> token;
    std::optional<std::string> expires_at;
    std::optional<std::string> account_id;
    std::optional<std::string> email;
    std::optional<std::string> device_id;
};

// Empties the verification cache, then: a blank token signs out (deletes the file; a missing file is fine); else
// the trimmed token and device identifier replace the stored ones, expiresAt, accountId and email take the
// trimmed arguments (blank clears them), and lastAccountStatus and lastVerifiedAt stay. An unreadable stored file
// is moved aside, never silently replaced. Error texts are the user messages.
// The token is removed from the file moved aside, since nothing reads it any more.
Status store_synced_session(const SessionHandOver& hand_over, const AccountContext& context = {});

// A damaged session file's text with the value of every "token" key emptied (also one cut off at the end).
std::string session_text_without_token(const std::string& text);

// {"loggedIn","email","deviceId","lastVerifiedAt"} of the stored session; the load error's message on failure.
Result<nlohmann::ordered_json> commercial_session_status();

}  // namespace qm::account
