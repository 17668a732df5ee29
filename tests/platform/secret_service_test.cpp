// The credential store against a real Secret Service (gnome-keyring-daemon on a private bus, started by
// run_with_secret_service.sh). Refuses to run outside that private session so that it never touches a real keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "persistence/credentials/credential_vault.hpp"
#include "platform/credential_store.hpp"

namespace qm::platform {
namespace {

constexpr std::string_view kService = "com.wordlark.app.test";

class SecretService : public ::testing::Test {
protected:
    void SetUp() override {
        const char* private_session = std::getenv("QM_PRIVATE_SECRET_SERVICE");
        ASSERT_TRUE(private_session && std::string(private_session) == "1")
            << "run this program through tests/platform/run_with_secret_service.sh";
    }
    std::shared_ptr<CredentialStore> store = make_system_credential_store();
};

TEST_F(SecretService, StoresReadsListsAndDeletesEntries) {
    auto missing = store->get_secret(kService, "absent");
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_FALSE(*missing);

    // Far beyond one chunk of the vault, with Chinese text and characters beyond U+FFFF.
    std::string big;
    for (int i = 0; i < 400; ++i) big += "密钥-key-😀-";
    ASSERT_TRUE(store->set_secret(kService, "big", big));
    ASSERT_TRUE(store->set_secret(kService, "other", " spaced "));
    ASSERT_TRUE(store->set_secret(kService, "other", "replaced"));
    EXPECT_EQ(**store->get_secret(kService, "big"), big);
    EXPECT_EQ(**store->get_secret(kService, "other"), "replaced");
    EXPECT_FALSE(*store->get_secret("com.other.service", "big"));

    auto users = store->list_users(kService);
    ASSERT_TRUE(users) << users.error().message();
    std::sort(users->begin(), users->end());
    EXPECT_EQ(*users, (std::vector<std::string>{"big", "other"}));

    EXPECT_EQ(store->delete_secret(kService, "big"), true);
    EXPECT_EQ(store->delete_secret(kService, "big"), false);
    EXPECT_FALSE(*store->get_secret(kService, "big"));
}

TEST_F(SecretService, VaultRoundTripsThroughTheKeyring) {
    auto vault = std::make_shared<creds::CredentialVault>(store);
    creds::CredsRoot record = creds::empty_creds_root();
    record.providers.asr["volcengine"].api_key = std::string(2500, 'k');
    record.providers.llm["ark"].extra_headers = creds::HeaderMap{{"X-A", "中文"}};
    ASSERT_TRUE(vault->write_credentials_vault(record));
    ASSERT_TRUE(vault->write_credentials_vault(record));  // a rewrite replaces the generation

    creds::CredentialVault fresh(store);
    auto read = fresh.read_credentials_vault();
    ASSERT_TRUE(read && *read) << (read ? "no manifest" : read.error().full_text());
    EXPECT_EQ(**read, record);
    auto users = store->list_users(creds::kVaultService);
    ASSERT_TRUE(users);
    auto chunks = std::count_if(users->begin(), users->end(),
                                [](const std::string& u) { return u.starts_with(creds::kChunkEntryPrefix); });
    EXPECT_EQ(chunks, 3);
}

}  // namespace
}  // namespace qm::platform
