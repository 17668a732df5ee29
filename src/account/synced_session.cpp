#include "account/synced_session.hpp"

#include <filesystem>
#include <regex>

#include "account/verification.hpp"
#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "logging/logger.hpp"

namespace qm::account {

std::string session_text_without_token(const std::string& text) {
    static const std::regex token_value(R"__(("token"\s*:\s*")(?:[^"\\]|\\.)*("|$))__");
    return std::regex_replace(text, token_value, "$1$2");
}

namespace {

void remove_token_from_kept_file(const std::filesystem::path& aside) {
    auto bytes = read_file_bytes(aside);
    if (!bytes) return;
    std::string cleaned = session_text_without_token(*bytes);
    if (cleaned == *bytes) return;
    if (!write_file_atomically(aside, cleaned, 0600))
        log::warn("[commercial] could not remove the token from {}", aside.string());
}

}  // namespace

Status store_synced_session(const SessionHandOver& hand_over, const AccountContext& context) {
    context.verification_cache().clear();
    auto held = lock_session_file();
    // A verification that finished while the lock was awaited may have filled the cache for the old session.
    context.verification_cache().clear();

    std::string token(text::trim(hand_over.token.value_or("")));
    if (token.empty()) return delete_commercial_session(held);

    std::string device_id(text::trim(hand_over.device_id.value_or("")));
    if (device_id.empty()) return fail(kDeviceIdMissing);

    CommercialSession session;
    auto stored = load_commercial_session();
    if (stored && *stored) {
        session = std::move(**stored);
    } else if (!stored) {
        // Keep the damaged file for inspection instead of writing over it.
        if (auto path = commercial_session_path()) {
            std::error_code ec;
            if (std::filesystem::exists(*path, ec)) {
                if (auto aside = keep_aside(*path)) {
                    log::warn("[commercial] unreadable session file moved to {}: {}", aside->string(),
                              stored.error().message());
                    remove_token_from_kept_file(*aside);
                } else {
                    log::warn("[commercial] unreadable session file replaced: {}", stored.error().message());
                }
            }
        }
    }
    session.token = std::move(token);
    session.device_id = std::move(device_id);
    session.expires_at = non_empty_trimmed(hand_over.expires_at.value_or(""));
    session.account_id = non_empty_trimmed(hand_over.account_id.value_or(""));
    session.email = non_empty_trimmed(hand_over.email.value_or(""));
    return save_commercial_session(session, held);
}

Result<nlohmann::ordered_json> commercial_session_status() {
    auto stored = load_commercial_session();
    if (!stored) return fail(stored.error());
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    auto text_or_null = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    if (!*stored) {
        status["loggedIn"] = false;
        status["email"] = nullptr;
        status["deviceId"] = nullptr;
        status["lastVerifiedAt"] = nullptr;
        return status;
    }
    const CommercialSession& s = **stored;
    status["loggedIn"] = !text::trim(s.token).empty();
    status["email"] = text_or_null(s.email);
    status["deviceId"] = text_or_null(non_empty_trimmed(s.device_id));
    status["lastVerifiedAt"] = text_or_null(s.last_verified_at);
    return status;
}

}  // namespace qm::account
