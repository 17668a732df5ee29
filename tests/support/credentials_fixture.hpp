#pragma once
// A private credential vault for one test: an in-memory credential store installed as the process vault, and
// private APPDATA / HOME folders so that no real legacy file or .env file is seen.
#include <gtest/gtest.h>

#include <memory>

#include "persistence/credentials/credential_vault.hpp"
#include "platform/credential_store_memory.hpp"
#include "support/temp_dir.hpp"

namespace qm::creds::testing_support {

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
