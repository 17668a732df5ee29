#include "persistence/credentials/credential_accessors.hpp"

#include "persistence/credentials/credential_vault.hpp"

namespace qm::creds {

std::string active_asr_provider_id() {
    auto vault = credential_vault();
    std::lock_guard lock(vault->credentials_lock());
    return effective_asr_provider_id(vault->load_credentials());
}

std::string active_llm_provider_id() {
    auto vault = credential_vault();
    std::lock_guard lock(vault->credentials_lock());
    return effective_llm_provider_id(vault->load_credentials());
}

std::string stored_active_asr_provider_id() {
    auto vault = credential_vault();
    std::lock_guard lock(vault->credentials_lock());
    return vault->load_credentials().active.asr;
}

Status set_active_asr_provider_id(const std::string& id) {
    auto vault = credential_vault();
    std::lock_guard lock(vault->credentials_lock());
    auto record = vault->load_credentials_for_update();
    if (!record) return std::unexpected(record.error());
    record->active.asr = id;
    return vault->write_credentials_vault(*record);
}

HeaderMap active_llm_extra_headers() {
    auto vault = credential_vault();
    std::lock_guard lock(vault->credentials_lock());
    return llm_entry_extra_headers(resolve_active_providers(vault->load_credentials()));
}

std::optional<std::string> read_credential_value(CredentialKey key) {
    auto vault = credential_vault();
    std::lock_guard lock(vault->credentials_lock());
    return credential_value(resolve_active_providers(vault->load_credentials()), key);
}

}  // namespace qm::creds
