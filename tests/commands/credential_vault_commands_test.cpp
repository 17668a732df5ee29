#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "commands/credential_commands.hpp"
#include "support/credentials_fixture.hpp"
#include "logging/logger.hpp"
#include "persistence/credentials/credential_accessors.hpp"
#include "persistence/credentials/credential_keys.hpp"
#include "persistence/credentials/endpoint_validation.hpp"
#include "persistence/credentials/provider_endpoints.hpp"
#include "persistence/credentials/provider_settings.hpp"

namespace qm::commands {
namespace {

using creds::CredentialKey;
using K = CredentialKey;

class CredentialCommands : public creds::testing_support::VaultTest {
protected:
    std::vector<std::string> events;
    bool codex_ok = false;
    bool foundry_fails = false;
    CredentialCommandServices services{
        [this] { events.push_back("credentials:changed"); },
        [this] { return codex_ok; },
        [this] { events.push_back("local-asr:engine-changed"); },
        [this]() -> Status {
            events.push_back("release foundry");
            if (foundry_fails) return fail("unload failed");
            return {};
        },
        [this] { events.push_back("release sherpa"); },
    };

    void set_ok(const std::string& account, const std::string& value) {
        auto r = set_credential(services, "main", account, value);
        ASSERT_TRUE(r) << account << ": " << r.error().message();
    }
    std::string set_error(const std::string& account, const std::string& value, std::string window = "main") {
        auto r = set_credential(services, window, account, value);
        return r ? "" : r.error().message();
    }
};

TEST_F(CredentialCommands, SetAndReadFollowTheKeyRules) {
    EXPECT_EQ(set_error("ark.api_key", "k", "capsule"), "credential access is only allowed from the main window");
    EXPECT_EQ(read_credential("qa", "ark.api_key").error().message(), kMainWindowOnly);
    EXPECT_EQ(set_error("ark.apikey", "k"), "unknown account: ark.apikey");
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(entry(creds::kManifestEntry));

    set_ok("ark.api_key", " spaced ");
    EXPECT_EQ(events, std::vector<std::string>{"credentials:changed"});
    EXPECT_EQ(*read_credential("main", "ark.api_key"), " spaced ");
    EXPECT_EQ(*read_credential("main", "ark.model_id"), "deepseek-v4-flash");
    EXPECT_EQ(*read_credential("main", "asr.vocabulary_id"), std::nullopt);
    set_ok("ark.api_key", "");
    EXPECT_EQ(*read_credential("main", "ark.api_key"), std::nullopt);
    EXPECT_EQ(events.size(), 2u);
}

// Key and token values travel in HTTP headers: a value that could split a header is refused when it is set.
TEST_F(CredentialCommands, ControlCharactersInKeysAreRefused) {
    for (const char* account : {"ark.api_key", "asr.api_key", "volcengine.app_key", "volcengine.access_key",
                                "volcengine.resource_id"}) {
        EXPECT_EQ(set_error(account, "abc\r\nX-Injected: 1"),
                  std::string(account) + " 的值不能包含换行符或其他控制字符，请删除后重新填写");
        EXPECT_EQ(set_error(account, "abc\t"), std::string(account) + " 的值不能包含换行符或其他控制字符，请删除后重新填写");
    }
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(entry(creds::kManifestEntry));
    set_ok("asr.model", "model\tname");  // not a header value
}

TEST_F(CredentialCommands, ExtraHeadersAreValidatedAndReadBackSorted) {
    const std::pair<const char*, const char*> refusals[] = {
        {"[]", "extra headers must be a JSON object"},
        {"\"x\"", "extra headers must be a JSON object"},
        {"{\"a\":\"1\"", "extra headers must be a JSON object"},
        {"{} {}", "extra headers must be a JSON object"},
        {"{\"   \":\"1\"}", "extra header name cannot be empty"},
        {"{\" X A \":\"1\"}", "invalid extra header name: X A"},
        {"{\"X-é\":\"1\"}", "invalid extra header name: X-é"},
        {"{\" AUTHORIZATION \":\"1\"}", "reserved extra header name cannot be overridden: AUTHORIZATION"},
        {"{\"Content-Length\":\"1\"}", "reserved extra header name cannot be overridden: Content-Length"},
        {"{\"X-N\":5}", "extra header value for X-N must be a string"},
        {"{\"X-L\":\"a\\nb\"}", "extra header value for X-L cannot contain line breaks"},
    };
    for (const auto& [value, error] : refusals) EXPECT_EQ(set_error("ark.extra_headers", value), error) << value;
    EXPECT_TRUE(events.empty());

    set_ok("ark.extra_headers", R"( { " x-b ":" v ", "X-A":"1", "X-A":"2", "x-b":"later" } )");
    EXPECT_EQ(*read_credential("main", "ark.extra_headers"), R"({"X-A":"2","x-b":"later"})");
    EXPECT_EQ(creds::active_llm_extra_headers().size(), 2u);
    for (const char* clear : {"", "   ", "{}"}) {
        set_ok("ark.extra_headers", R"({"X-A":"1"})");
        set_ok("ark.extra_headers", clear);
        EXPECT_EQ(*read_credential("main", "ark.extra_headers"), "{}") << clear;
    }
}

TEST_F(CredentialCommands, StoreFailuresAnswerTheOutermostMessage) {
    store->fail_when([](const auto& op) { return op.kind == platform::MemoryCredentialStore::OpKind::Set; });
    EXPECT_EQ(set_error("ark.api_key", "k"), "write system credential vault chunk 0");
    EXPECT_EQ(set_error("ark.extra_headers", R"({"X-A":"1"})"), "write system credential vault chunk 0");
    EXPECT_EQ(set_active_llm_provider("openai").error().message(), "write system credential vault chunk 0");
    EXPECT_TRUE(events.empty());
}

struct StatusCase {
    const char* name;
    std::string asr;
    std::string llm;
    std::vector<std::pair<K, std::string>> values;
    bool asr_configured;
    bool llm_configured;
};

TEST_F(CredentialCommands, GetCredentialsFlags) {
    const StatusCase cases[] = {
        {"volcengine_defaults_fill_in",
         "volcengine",
         "ark",
         {{K::VolcengineAccessKey, "a"}, {K::VolcengineAppKey, "app"}},
         true,
         false},
        {"volcengine_missing_access", "volcengine", "ark", {{K::VolcengineAppKey, "app"}}, false, false},
        {"openai_default_endpoint_without_key",
         "bailian",
         "openai",
         {{K::AsrApiKey, "b"}, {K::ArkEndpoint, " HTTPS://API.OPENAI.COM/v1/chat/completions/ "}, {K::ArkModelId, "m"}},
         true,
         false},
        {"openai_default_endpoint_with_key",
         "bailian",
         "openai",
         {{K::AsrApiKey, "b"},
          {K::ArkEndpoint, "https://api.openai.com/v1/"},
          {K::ArkModelId, "m"},
          {K::ArkApiKey, "k"}},
         true,
         true},
        {"openai_other_host_no_key",
         "bailian",
         "openai",
         {{K::AsrApiKey, "b"}, {K::ArkEndpoint, "http://127.0.0.1:1234/v1"}, {K::ArkModelId, "m"}},
         true,
         true},
        {"unknown_llm_without_model",
         "bailian",
         "mine",
         {{K::AsrApiKey, "b"}, {K::ArkEndpoint, "http://x"}},
         true,
         false},
        {"mimo_without_endpoint", "xiaomi-mimo-asr", "ark", {{K::AsrApiKey, "k"}, {K::AsrModel, "m"}}, false, false},
        {"mimo_complete",
         "xiaomi-mimo-asr",
         "ark",
         {{K::AsrApiKey, "k"}, {K::AsrModel, "m"}, {K::AsrEndpoint, "e"}},
         true,
         false},
        {"custom_asr_without_key", "whisper-x", "ark", {{K::AsrModel, "m"}, {K::AsrEndpoint, "e"}}, true, false},
        {"ark_with_key", "volcengine", "ark", {{K::ArkApiKey, "k"}}, false, true},
    };
    for (const auto& c : cases) {
        creds::CredsRoot r = creds::empty_creds_root();
        r.active.asr = c.asr;
        r.active.llm = c.llm;
        for (const auto& [k, v] : c.values) creds::set_credential_field(r, k, v);
        ASSERT_TRUE(vault->write_credentials_vault(r));
        auto s = get_credentials(services);
        EXPECT_EQ(s.asr_configured, c.asr_configured) << c.name;
        EXPECT_EQ(s.llm_configured, c.llm_configured) << c.name;
        EXPECT_EQ(s.ark_configured, s.llm_configured) << c.name;
    }
    for (bool signed_in : {false, true}) {
        codex_ok = signed_in;
        creds::CredsRoot r = creds::empty_creds_root();
        r.active.llm = "codex_oauth";
        r.providers.llm["codex_oauth"].model = "m";
        ASSERT_TRUE(vault->write_credentials_vault(r));
        EXPECT_EQ(get_credentials(services).llm_configured, signed_in);
    }
    auto j = credentials_status_json(get_credentials(services)).dump();
    EXPECT_EQ(j, R"({"activeAsrProvider":"volcengine","activeLlmProvider":"codex_oauth","asrConfigured":false,)"
                 R"("llmConfigured":true,"volcengineConfigured":false,"arkConfigured":true})");
}

TEST_F(CredentialCommands, ActiveLlmProviderIsStoredUnchecked) {
    ASSERT_TRUE(set_active_llm_provider("openai"));
    EXPECT_EQ(get_credentials(services).active_llm_provider, "ark");
    set_ok("ark.api_key", "k");  // lands under the stored id
    EXPECT_EQ(get_credentials(services).active_llm_provider, "openai");
    EXPECT_TRUE(events == std::vector<std::string>{"credentials:changed"});
}

TEST_F(CredentialCommands, ActiveAsrProviderReleasesTheOtherRuntimes) {
    EXPECT_EQ(set_active_asr_provider(services, "apple-speech").error().message(),
              "Apple Speech recognition is only available on macOS");
    EXPECT_TRUE(events.empty());

    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"sherpa-onnx-local", {"local-asr:engine-changed", "release foundry"}},
        {"foundry-local-whisper", {"local-asr:engine-changed", "release sherpa"}},
        {"local-qwen3", {"release foundry", "release sherpa"}},
        {"bailian", {"local-asr:engine-changed", "release foundry", "release sherpa"}},
    };
    for (const auto& [provider, expected] : cases) {
        events.clear();
        ASSERT_TRUE(set_active_asr_provider(services, provider));
        EXPECT_EQ(events, expected) << provider;
        EXPECT_EQ(creds::stored_active_asr_provider_id(), provider);
    }
    foundry_fails = true;
    log::Capture capture;
    ASSERT_TRUE(set_active_asr_provider(services, "volcengine"));
    EXPECT_TRUE(capture.contains("[foundry-asr] release inactive runtime failed: unload failed"));
}

// Choosing a provider compares the stored id: "bailian" is stored without an entry (effective "volcengine"); the
// user picks "volcengine", so keys entered next must land in the "volcengine" entry and "bailian" must not turn
// active behind the user's back.
TEST_F(CredentialCommands, ChoosingTheEffectiveProviderReplacesAStaleStoredId) {
    ASSERT_TRUE(set_active_asr_provider(services, "bailian"));
    EXPECT_EQ(creds::active_asr_provider_id(), "volcengine");
    ASSERT_TRUE(set_active_asr_provider(services, "volcengine"));
    EXPECT_EQ(creds::stored_active_asr_provider_id(), "volcengine");
    set_ok("asr.api_key", "k");
    EXPECT_EQ(creds::active_asr_provider_id(), "volcengine");
    EXPECT_FALSE(vault->cached()->providers.asr.contains("bailian"));

    store->clear_operations();
    ASSERT_TRUE(set_active_asr_provider(services, "volcengine"));  // already stored: nothing is written
    for (const auto& op : store->operations()) EXPECT_NE(op.kind, platform::MemoryCredentialStore::OpKind::Set);
}

// Every read-modify-write holds the vault lock: concurrent writers of different keys lose nothing.
TEST_F(CredentialCommands, ConcurrentWritersLoseNoUpdate) {
    const CredentialCommandServices quiet;
    std::vector<std::thread> threads;
    for (K key : creds::kAllCredentialKeys) {
        threads.emplace_back([&quiet, key] {
            for (int round = 0; round < 5; ++round) {
                auto r = set_credential(quiet, "main", std::string(creds::credential_key_name(key)),
                                        fmt::format("v{}", round));
                ASSERT_TRUE(r);
                (void)creds::active_asr_provider_id();
            }
        });
    }
    for (auto& t : threads) t.join();
    restart();
    for (K key : creds::kAllCredentialKeys)
        EXPECT_EQ(creds::read_credential_value(key), "v4") << creds::credential_key_name(key);
}

TEST(StripChatCompletions, ComparisonForm) {
    EXPECT_EQ(strip_chat_completions_suffix(" https://a/v1/chat/completions/chat/completions// "), "https://a/v1");
    EXPECT_EQ(strip_chat_completions_suffix("https://a/v1///"), "https://a/v1");
    EXPECT_EQ(strip_chat_completions_suffix("https://a/v1/chat/completions/"), "https://a/v1");
}

// No key, token or secret ever reaches the log, whatever path the credentials take.
TEST_F(CredentialCommands, SecretsNeverReachTheLog) {
    const std::string secret = "sk-TOPSECRET-4711";
    log::Capture capture;
    set_ok("ark.api_key", secret);
    set_ok("asr.api_key", secret);
    set_ok("ark.extra_headers", R"({"X-Token":"sk-TOPSECRET-4711"})");
    (void)set_credential(services, "main", "volcengine.access_key", secret + "\n");
    (void)read_credential("main", "ark.api_key");
    (void)get_credentials(services);
    (void)creds::validate_llm_endpoint("llm");
    (void)creds::wechat_reply_llm_config(false);

    // A damaged vault and a damaged legacy file both quote what they hold in their reader errors.
    put_entry(creds::kManifestEntry, R"({"wordlark_credentials_storage":"chunked","version":1,"chunks":1})");
    put_entry(creds::chunk_entry_name(0), R"({"version":"sk-TOPSECRET-4711"})");
    restart();
    testsupport::write_text(legacy_file(), R"({"providers":{"llm":{"x":{"temperature":"sk-TOPSECRET-4711"}}}})");
    (void)creds::read_credential_value(K::ArkApiKey);
    (void)set_credential(services, "main", "ark.api_key", secret);
    store = std::make_shared<platform::MemoryCredentialStore>();
    restart();
    testsupport::write_text(legacy_file(), R"({"providers":{"llm":{"x":{"temperature":"sk-TOPSECRET-4711"}}}})");
    (void)creds::read_credential_value(K::ArkApiKey);

    EXPECT_FALSE(capture.messages().empty());
    for (const auto& line : capture.messages()) EXPECT_EQ(line.find("TOPSECRET"), std::string::npos) << line;
}

}  // namespace
}  // namespace qm::commands
