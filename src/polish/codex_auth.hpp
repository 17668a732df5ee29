#pragma once
// The Codex sign-in file ("auth.json" of the Codex tools): where it is, and the access token and account id it
// holds, refused when malformed, naming another account, or expiring within a minute. Read afresh on every call.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "polish/llm_types.hpp"

namespace qm::polish {

struct CodexAuth {
    std::string access_token;
    std::string account_id;
    std::uint64_t expires_at = 0;
};

// The flat payload member that names the ChatGPT account (a setting of this build).
inline constexpr std::string_view kCodexAccountClaim = "https://api.openai.com/auth.chatgpt_account_id";

std::filesystem::path codex_auth_path();
// Errors are AuthUnavailable with the reason; `now_secs` is the current Unix time.
std::expected<CodexAuth, LlmError> read_codex_auth(const std::filesystem::path& path, std::uint64_t now_secs);
std::expected<CodexAuth, LlmError> read_codex_auth(const std::filesystem::path& path);

}  // namespace qm::polish
