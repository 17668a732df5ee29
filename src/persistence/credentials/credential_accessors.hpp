#pragma once
// What every provider client reads of the credentials: each accessor takes the vault lock, loads the record and
// answers by the rules of the credential keys. None may be called while the caller holds the vault lock.
#include <optional>
#include <string>

#include "core/error.hpp"
#include "persistence/credentials/credential_keys.hpp"

namespace qm::creds {

// The effective active ASR / LLM provider ids.
std::string active_asr_provider_id();
std::string active_llm_provider_id();
// The active ASR id as the record holds it (before the fallback of an entry that holds nothing).
std::string stored_active_asr_provider_id();
// Stores the active ASR id unchanged (the stored id, not the effective one).
Status set_active_asr_provider_id(const std::string& id);
// The extra request headers of the effective active LLM entry.
HeaderMap active_llm_extra_headers();
// The value of one credential key, or nullopt when not configured.
std::optional<std::string> read_credential_value(CredentialKey key);

}  // namespace qm::creds
