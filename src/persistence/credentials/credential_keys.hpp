#pragma once
// The ten flat credential names, the effective active providers, and the reading and writing rules that map a
// flat name onto the entry of the active provider. Pure operations on a record passed in.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "persistence/credentials/creds_record.hpp"

namespace qm::creds {

enum class CredentialKey {
    VolcengineAppKey,       // "volcengine.app_key"
    VolcengineAccessKey,    // "volcengine.access_key"
    VolcengineResourceId,   // "volcengine.resource_id"
    ArkApiKey,              // "ark.api_key"
    ArkModelId,             // "ark.model_id"
    ArkEndpoint,            // "ark.endpoint"
    AsrApiKey,              // "asr.api_key"
    AsrEndpoint,            // "asr.endpoint"
    AsrModel,               // "asr.model"
    AsrVocabularyId,        // "asr.vocabulary_id"
};

inline constexpr std::array<CredentialKey, 10> kAllCredentialKeys = {
    CredentialKey::VolcengineAppKey, CredentialKey::VolcengineAccessKey, CredentialKey::VolcengineResourceId,
    CredentialKey::ArkApiKey,        CredentialKey::ArkModelId,          CredentialKey::ArkEndpoint,
    CredentialKey::AsrApiKey,        CredentialKey::AsrEndpoint,         CredentialKey::AsrModel,
    CredentialKey::AsrVocabularyId};

// The page name of the extra request headers of the active LLM entry (no CredentialKey).
inline constexpr std::string_view kExtraHeadersAccount = "ark.extra_headers";

std::string_view credential_key_name(CredentialKey key);

// Exact, case-sensitive match of the whole name. Error "unknown account: {name}".
TextResult<CredentialKey> parse_credential_account(std::string_view name);

// Whether the key's value is a secret (a key or token), which must never be shown or logged.
bool is_secret_credential(CredentialKey key);

// Refuses a value that would break an HTTP header: any control character (CR, LF, tab, NUL, DEL, C1).
// Error: a Chinese text naming the account.
TextStatus check_credential_value(std::string_view account, std::string_view value);

std::string effective_asr_provider_id(const CredsRoot& record);
std::string effective_llm_provider_id(const CredsRoot& record);
// The record with both active ids replaced by their effective ids.
CredsRoot resolve_active_providers(const CredsRoot& record);

// The reading rule, for a record whose active ids are already effective.
std::optional<std::string> credential_value(const CredsRoot& record, CredentialKey key);
// The writing rule: the entry of the stored active id; an empty value makes the member absent.
void set_credential_field(CredsRoot& record, CredentialKey key, std::optional<std::string> value);
// The extra headers of the active LLM entry, or an empty map.
HeaderMap llm_entry_extra_headers(const CredsRoot& record);

}  // namespace qm::creds
