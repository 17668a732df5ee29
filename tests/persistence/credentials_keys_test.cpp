#include <gtest/gtest.h>

#include "support/credentials_fixture.hpp"
#include "persistence/credentials/credential_accessors.hpp"
#include "persistence/credentials/credential_keys.hpp"
#include "core/text.hpp"
#include "persistence/credentials/provider_endpoints.hpp"

namespace qm::creds {
namespace {

using testing_support::VaultTest;
using K = CredentialKey;

TEST(CredentialKeys, AccountNamesMatchExactly) {
    for (K key : kAllCredentialKeys) EXPECT_EQ(parse_credential_account(credential_key_name(key)), key);
    for (const char* bad : {"Ark.api_key", " ark.api_key", "ark.api_key ", "ark.apikey", "ark.extra_headers", ""}) {
        auto r = parse_credential_account(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), std::string("unknown account: ") + bad);
    }
}

struct EffectiveCase {
    const char* name;
    std::string stored;
    std::optional<CredsAsrEntry> entry;  // under the trimmed stored id
    std::string expected;
};

TEST(CredentialKeys, EffectiveAsrIdTable) {
    CredsAsrEntry with_key;
    with_key.api_key = "k";
    CredsAsrEntry blank{"", "", "", "", "", "", ""};
    const EffectiveCase cases[] = {
        {"no_entry", "bailian", std::nullopt, "volcengine"},
        {"empty_entry", "bailian", CredsAsrEntry{}, "volcengine"},
        {"blank_entry", "bailian", blank, "volcengine"},
        {"filled_entry", "bailian", with_key, "bailian"},
        {"empty_id", "", std::nullopt, "volcengine"},
        {"spaces_id", "   ", std::nullopt, "volcengine"},
        {"padded_volcengine", " volcengine ", std::nullopt, " volcengine "},
        {"padded_with_entry", " bailian ", with_key, " bailian "},
    };
    for (const auto& c : cases) {
        CredsRoot r = empty_creds_root();
        r.active.asr = c.stored;
        if (c.entry) r.providers.asr[std::string(qm::text::trim(c.stored))] = *c.entry;
        EXPECT_EQ(effective_asr_provider_id(r), c.expected) << c.name;
    }
    CredsRoot llm = empty_creds_root();
    llm.active.llm = "openai";
    EXPECT_EQ(effective_llm_provider_id(llm), "ark");
    llm.providers.llm["openai"].temperature = 0.0;  // temperature 0 holds something
    EXPECT_EQ(effective_llm_provider_id(llm), "openai");
    llm.providers.llm["openai"] = CredsLlmEntry{};
    llm.providers.llm["openai"].extra_headers = HeaderMap{};
    EXPECT_EQ(effective_llm_provider_id(llm), "ark");
}

TEST(CredentialKeys, ReadingRuleWithDefaults) {
    CredsRoot r = empty_creds_root();
    EXPECT_EQ(credential_value(r, K::VolcengineResourceId), std::string(kVolcengineDefaultResourceId));
    EXPECT_EQ(credential_value(r, K::ArkModelId), "deepseek-v4-flash");
    EXPECT_EQ(credential_value(r, K::ArkEndpoint), std::string(kArkDefaultBaseUrl));
    EXPECT_EQ(credential_value(r, K::ArkApiKey), std::nullopt);
    EXPECT_EQ(credential_value(r, K::AsrVocabularyId), std::nullopt);
    // The built-in application key is a build setting; when the build sets none there is no value.
    std::string_view builtin = builtin_volcengine_app_key();
    EXPECT_EQ(credential_value(r, K::VolcengineAppKey),
              builtin.empty() ? std::nullopt : std::optional<std::string>(std::string(builtin)));

    r.providers.asr["volcengine"].app_key = "";
    r.providers.asr["volcengine"].api_key = "api";
    EXPECT_EQ(credential_value(r, K::VolcengineAppKey), "api");

    CredsRoot bailian = empty_creds_root();
    bailian.active.asr = "bailian";
    bailian.providers.asr["bailian"].api_key = "b";
    bailian = resolve_active_providers(bailian);
    EXPECT_EQ(credential_value(bailian, K::VolcengineAppKey), "b");
    EXPECT_EQ(credential_value(bailian, K::AsrApiKey), "b");
    EXPECT_EQ(credential_value(bailian, K::VolcengineAccessKey), std::nullopt);
    EXPECT_EQ(credential_value(bailian, K::VolcengineResourceId), std::nullopt);

    CredsRoot openai = empty_creds_root();
    openai.active.llm = "openai";
    openai.providers.llm["openai"].api_key = " spaced ";
    openai = resolve_active_providers(openai);
    EXPECT_EQ(credential_value(openai, K::ArkApiKey), " spaced ");
    EXPECT_EQ(credential_value(openai, K::ArkModelId), std::nullopt);
    EXPECT_EQ(credential_value(openai, K::ArkEndpoint), std::nullopt);

    CredsRoot padded = empty_creds_root();
    padded.active.asr = " volcengine ";
    padded = resolve_active_providers(padded);
    for (K key : {K::VolcengineAppKey, K::VolcengineResourceId, K::AsrApiKey})
        EXPECT_EQ(credential_value(padded, key), std::nullopt) << credential_key_name(key);
}

TEST(CredentialKeys, WritingRuleFollowsTheStoredId) {
    CredsRoot r = empty_creds_root();
    r.active.asr = "bailian";  // no entry: effective id "volcengine"
    EXPECT_EQ(effective_asr_provider_id(r), "volcengine");
    set_credential_field(r, K::AsrApiKey, "key");
    EXPECT_EQ(r.providers.asr.at("bailian").api_key, "key");
    EXPECT_EQ(effective_asr_provider_id(r), "bailian");
    set_credential_field(r, K::AsrApiKey, "");
    EXPECT_FALSE(r.providers.asr.at("bailian").api_key);
    EXPECT_EQ(effective_asr_provider_id(prune_empty_provider_entries(r)), "volcengine");
    set_credential_field(r, K::ArkEndpoint, " http://x ");
    EXPECT_EQ(r.providers.llm.at("ark").base_url, " http://x ");
}

TEST(CredentialKeys, ValuesWithControlCharactersAreRefused) {
    for (const char* bad : {"ab\r\nX-Evil: 1", "a\nb", "a\rb", "a\tb", "a\x7f", "a\xC2\x85"}) {
        auto r = check_credential_value("ark.api_key", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "ark.api_key 的值不能包含换行符或其他控制字符，请删除后重新填写");
    }
    EXPECT_FALSE(check_credential_value("ark.api_key", std::string("a\0b", 3)));
    for (const char* good : {"", "sk-abc", " spaced ", "中文密钥", "a=b/c+d"})
        EXPECT_TRUE(check_credential_value("ark.api_key", good)) << good;
}

// ---- accessors over the process vault -------------------------------------------------------------------------

TEST_F(VaultTest, AccessorsAnswerFromTheEffectiveEntries) {
    EXPECT_EQ(active_asr_provider_id(), "volcengine");
    ASSERT_TRUE(set_active_asr_provider_id("bailian"));
    EXPECT_EQ(stored_active_asr_provider_id(), "bailian");
    EXPECT_EQ(active_asr_provider_id(), "volcengine");  // no entry of that id holds anything yet
    EXPECT_EQ(read_credential_value(K::VolcengineResourceId), std::string(kVolcengineDefaultResourceId));
    EXPECT_TRUE(active_llm_extra_headers().empty());
    EXPECT_EQ(read_credential_value(K::ArkModelId), "deepseek-v4-flash");

    // A write between two accessor calls is seen by the second.
    {
        std::lock_guard lock(vault->credentials_lock());
        auto record = vault->load_credentials_for_update();
        ASSERT_TRUE(record);
        set_credential_field(*record, K::AsrApiKey, "bk");
        record->providers.llm["ark"].extra_headers = HeaderMap{{"X-Team", "a"}};
        ASSERT_TRUE(vault->write_credentials_vault(*record));
    }
    EXPECT_EQ(active_asr_provider_id(), "bailian");
    EXPECT_EQ(read_credential_value(K::AsrApiKey), "bk");
    EXPECT_EQ(active_llm_extra_headers(), (HeaderMap{{"X-Team", "a"}}));
}

TEST_F(VaultTest, SetActiveAsrProviderIdPassesStoreErrorsOn) {
    store->fail_when([](const auto& op) { return op.kind == platform::MemoryCredentialStore::OpKind::Set; });
    auto r = set_active_asr_provider_id("bailian");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("write system credential vault"));
    EXPECT_EQ(stored_active_asr_provider_id(), "volcengine");
}

}  // namespace
}  // namespace qm::creds
