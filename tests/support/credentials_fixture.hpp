#pragma once
// A private credential vault for one test: an in-memory credential store installed as the process vault, and
// private APPDATA / HOME folders so that no real legacy file or .env file is seen.
#include <gtest/gtest.h>

#include <memory>

#include "persistence/credentials/credential_keys.hpp"
#include "persistence/credentials/credential_vault.hpp"
#include "platform/credential_store_memory.hpp"
#include "support/temp_dir.hpp"

namespace qm::creds::testing_support {

// Makes `llm` the active language-model provider, with the given key and endpoint and a model so that the entry
// counts, written to the vault and its cache.
inline void store_active_llm(CredentialVault& vault, std::string llm, std::optional<std::string> api_key,
                             std::optional<std::string> endpoint) {
    auto record = vault.load_credentials_for_update();
    ASSERT_TRUE(record.has_value());
    record->active.llm = std::move(llm);
    set_credential_field(*record, CredentialKey::ArkApiKey, std::move(api_key));
    set_credential_field(*record, CredentialKey::ArkEndpoint, std::move(endpoint));
    set_credential_field(*record, CredentialKey::ArkModelId, "some-model");
    ASSERT_TRUE(vault.write_credentials_vault(*record).has_value());
    vault.cache_credentials(*record);
}

class VaultTest : public ::testing::Test {
protected:
    qm::testsupport::TempDir dir;
    qm::testsupport::ScopedEnv appdata{"APPDATA", (dir.path() / "roaming").string()};
    qm::testsupport::ScopedEnv home{"HOME", (dir.path() / "home").string()};
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<CredentialVault> vault = testing::install_credential_vault(store);

    std::filesystem::path legacy_file() const { return dir.path() / "roaming" / "Wordlark" / "credentials.json"; }

    // A fresh process over the same store: empty cache.
    void restart() { vault = testing::install_credential_vault(store); }

    std::optional<std::string> entry(std::string_view user) const { return store->peek(kVaultService, user); }
    void put_entry(std::string_view user, std::string_view secret) { store->put(kVaultService, user, secret); }

    // Every chunk entry currently in the store.
    std::vector<std::string> chunk_entries() const {
        std::vector<std::string> out;
        for (const auto& [key, secret] : store->entries())
            if (key.second.starts_with(kChunkEntryPrefix)) out.push_back(key.second);
        return out;
    }
};

}  // namespace qm::creds::testing_support
