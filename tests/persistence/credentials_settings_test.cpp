#include <gtest/gtest.h>

#include "support/credentials_fixture.hpp"
#include "persistence/credentials/config_lookup.hpp"
#include "persistence/credentials/credential_keys.hpp"
#include "persistence/credentials/provider_endpoints.hpp"
#include "persistence/credentials/provider_settings.hpp"

namespace qm::creds {
namespace {

using testing_support::VaultTest;
using K = CredentialKey;
using testsupport::ScopedEnv;

constexpr const char* kName = "WECHAT_REPLY_ASSISTANT_MODEL";

struct DotenvCase {
    const char* name;
    const char* text;
    std::optional<std::string> expected;
};

TEST(DotenvValue, LineRules) {
    const DotenvCase cases[] = {
        {"last_line_wins_over_passed_lines",
         "# WECHAT_REPLY_ASSISTANT_MODEL=comment\nWECHAT_REPLY_ASSISTANT_MODEL=\n"
         "wechat_reply_assistant_model=lower\n  WECHAT_REPLY_ASSISTANT_MODEL  =  \"quoted\"  \n",
         "quoted"},
        {"apostrophes_outside_quotes", "WECHAT_REPLY_ASSISTANT_MODEL='\"x\"'", "\"x\""},
        {"spaces_inside_quotes", "WECHAT_REPLY_ASSISTANT_MODEL=\"  a b  \"", "  a b  "},
        {"equals_in_value", "WECHAT_REPLY_ASSISTANT_MODEL=a=b", "a=b"},
        {"no_equals", "WECHAT_REPLY_ASSISTANT_MODEL\n", std::nullopt},
        {"export_prefix", "export WECHAT_REPLY_ASSISTANT_MODEL=v", std::nullopt},
        {"comment_after_value", "WECHAT_REPLY_ASSISTANT_MODEL=v # note", "v # note"},
        {"crlf_and_no_final_break", "A=1\r\nWECHAT_REPLY_ASSISTANT_MODEL=v\r\n", "v"},
        {"last_line_without_break", "A=1\nWECHAT_REPLY_ASSISTANT_MODEL=tail", "tail"},
        {"unpaired_quotes", "WECHAT_REPLY_ASSISTANT_MODEL=\"\"v'", "v"},
        {"only_quotes", "WECHAT_REPLY_ASSISTANT_MODEL=\"\"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dotenv_value(c.text, kName), c.expected) << c.name;
}

class ConfigLookup : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv var{kName, std::nullopt};
    std::filesystem::path library_env() const {
        return dir.path() / "Library" / "Application Support" / "QuillmateAIInputMethod" / ".env";
    }
    std::filesystem::path desktop_env() const { return dir.path() / "Desktop" / "微信回复" / ".env"; }
};

TEST_F(ConfigLookup, EnvironmentFirstThenLibraryThenDesktop) {
    EXPECT_EQ(lookup_config_value(kName), std::nullopt);
    testsupport::write_text(desktop_env(), "WECHAT_REPLY_ASSISTANT_MODEL=desk\n");
    EXPECT_EQ(lookup_config_value(kName), "desk");
    testsupport::write_text(library_env(), "WECHAT_REPLY_ASSISTANT_MODEL=\n");  // empty: the search goes on
    EXPECT_EQ(lookup_config_value(kName), "desk");
    testsupport::write_text(library_env(), "WECHAT_REPLY_ASSISTANT_MODEL=lib\n");
    EXPECT_EQ(lookup_config_value(kName), "lib");
    {
        ScopedEnv env(kName, "  env-model  ");
        EXPECT_EQ(lookup_config_value(kName), "env-model");
    }
    {
        ScopedEnv env(kName, "   ");
        EXPECT_EQ(lookup_config_value(kName), "lib");
    }
    testsupport::write_text(library_env(), "WECHAT_REPLY_ASSISTANT_MODEL=\xFF\n");  // not UTF-8: skipped
    EXPECT_EQ(lookup_config_value(kName), "desk");
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(lookup_config_value(kName), std::nullopt);
}

// ---- builders ----------------------------------------------------------------------------------------------

class ProviderSettings : public VaultTest {
protected:
    ScopedEnv env_key{"WECHAT_REPLY_ASSISTANT_API_KEY", std::nullopt};
    ScopedEnv env_base{"WECHAT_REPLY_ASSISTANT_API_BASE", std::nullopt};
    ScopedEnv env_model{"WECHAT_REPLY_ASSISTANT_MODEL", std::nullopt};
    ScopedEnv env_app{"WECHAT_REPLY_ASSISTANT_STREAMING_ASR_APP_ID", std::nullopt};
    ScopedEnv env_access{"WECHAT_REPLY_ASSISTANT_STREAMING_ASR_ACCESS_TOKEN", std::nullopt};
    ScopedEnv env_resource{"WECHAT_REPLY_ASSISTANT_STREAMING_ASR_RESOURCE_ID", std::nullopt};

    void set(std::string asr, std::string llm, std::initializer_list<std::pair<K, std::string>> values) {
        CredsRoot r = empty_creds_root();
        r.active.asr = std::move(asr);
        r.active.llm = std::move(llm);
        for (const auto& [k, v] : values) set_credential_field(r, k, v);
        ASSERT_TRUE(vault->write_credentials_vault(r));
    }
    LlmProviderSettings llm(bool thinking = false) {
        auto c = wechat_reply_llm_config(thinking);
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
        return std::get<LlmProviderSettings>(*c);
    }
};

TEST_F(ProviderSettings, AsrBuildersFallBackToTheirDefaults) {
    set("xiaomi-mimo-asr", "ark", {{K::AsrApiKey, "k"}, {K::AsrEndpoint, "   "}});
    auto mimo = mimo_asr_config();
    EXPECT_EQ(mimo.api_key, "k");
    EXPECT_EQ(mimo.base_url, kMimoDefaultBaseUrl);
    EXPECT_EQ(mimo.model, "mimo-v2.5-asr");
    auto bailian = bailian_asr_config();
    EXPECT_EQ(bailian.url, kDashScopeRealtimeUrl);
    EXPECT_EQ(bailian.model, "fun-asr-realtime");
    EXPECT_EQ(bailian.vocabulary_id, std::nullopt);
    auto whisper = whisper_asr_config();
    EXPECT_EQ(whisper.base_url, "   ");
    EXPECT_EQ(whisper.model, "whisper-1");
    EXPECT_TRUE(is_openrouter_or_zhipu("openrouter"));
    EXPECT_FALSE(is_openrouter_or_zhipu("OpenRouter"));
}

TEST_F(ProviderSettings, VolcengineTakesVaultThenConfigurationThenDefault) {
    ScopedEnv access("WECHAT_REPLY_ASSISTANT_STREAMING_ASR_ACCESS_TOKEN", " env-access ");
    set("volcengine", "ark", {{K::VolcengineAppKey, "app"}, {K::VolcengineResourceId, "   "}});
    auto c = volcengine_asr_config();
    EXPECT_EQ(c.app_key, "app");
    EXPECT_EQ(c.access_key, "env-access");
    EXPECT_EQ(c.resource_id, "volc.seedasr.sauc.duration");  // spaces kept, then normalised

    set("volcengine", "ark", {{K::VolcengineResourceId, "Speech_Recognition_Seed_streaming2"}});
    EXPECT_EQ(volcengine_asr_config().resource_id, "volc.seedasr.sauc.duration");
    set("volcengine", "ark", {{K::VolcengineResourceId, " volc.custom "}});
    EXPECT_EQ(volcengine_asr_config().resource_id, "volc.custom");
}

TEST_F(ProviderSettings, GeminiNeedsAKeyAndTrimsTheBase) {
    set("volcengine", "gemini", {{K::ArkApiKey, "  "}, {K::ArkModelId, " "}});
    auto blank = gemini_llm_config();
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "API Key 为空");
    set("volcengine", "gemini", {{K::ArkApiKey, " g "}, {K::ArkEndpoint, "https://g.example/v1beta///"}});
    auto ok = gemini_llm_config();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->api_key, " g ");
    EXPECT_EQ(ok->base_url, "https://g.example/v1beta");
    EXPECT_EQ(ok->model, "gemini-2.5-flash");
}

TEST_F(ProviderSettings, ReplyLlmBaseSuffixesAndFallbacks) {
    struct Case {
        const char* endpoint;
        const char* base;
    } cases[] = {
        {"https://x.example/v1/chat/completions", "https://x.example/v1"},
        {"https://x.example/v1/chat/completions/chat/completions", "https://x.example/v1"},
        {"https://x.example/v1/chat/completions/", "https://x.example/v1/chat/completions"},
        {"https://x.example/v1///", "https://x.example/v1"},
    };
    for (const auto& c : cases) {
        set("volcengine", "openai", {{K::ArkApiKey, "k"}, {K::ArkEndpoint, c.endpoint}});
        auto s = llm();
        EXPECT_EQ(s.base_url, c.base) << c.endpoint;
        EXPECT_EQ(s.provider_id, "openai");
        EXPECT_EQ(s.label, "Quillmate LLM");
        EXPECT_EQ(s.model, "deepseek-v4-flash");
        EXPECT_EQ(s.timeout_secs, 30u);
        EXPECT_FLOAT_EQ(s.temperature, 0.3f);
    }
}

TEST_F(ProviderSettings, ReplyLlmKeyRules) {
    // "ark" without anything: the vault's default endpoint counts as a base, so an empty key is accepted.
    set("volcengine", "ark", {});
    auto ark = llm(true);
    EXPECT_EQ(ark.api_key, "");
    EXPECT_EQ(ark.base_url, kArkDefaultBaseUrl);
    EXPECT_TRUE(ark.thinking_enabled);

    // Another provider with a key only (its entry holds something): no base anywhere and a key -> default base.
    set("volcengine", "openai", {{K::ArkModelId, "m"}});
    auto none = wechat_reply_llm_config(false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "API Key 为空");
    {
        ScopedEnv base("WECHAT_REPLY_ASSISTANT_API_BASE", "http://127.0.0.1:8080/v1/");
        auto s = llm();
        EXPECT_EQ(s.api_key, "");
        EXPECT_EQ(s.base_url, "http://127.0.0.1:8080/v1");
        EXPECT_EQ(s.model, "m");
    }
    ScopedEnv key("WECHAT_REPLY_ASSISTANT_API_KEY", "env-key");
    ScopedEnv model("WECHAT_REPLY_ASSISTANT_MODEL", "env-model");
    set("volcengine", "openai", {{K::ArkEndpoint, "https://o.example/v1"}});
    auto s = llm();
    EXPECT_EQ(s.api_key, "env-key");
    EXPECT_EQ(s.model, "env-model");
}

TEST_F(ProviderSettings, CodexBranchReadsNoKey) {
    set("volcengine", "codex_oauth", {{K::ArkModelId, "   "}, {K::ArkApiKey, "unused"}});
    auto c = wechat_reply_llm_config(false);
    ASSERT_TRUE(c);
    auto codex = std::get<CodexProviderSettings>(*c);
    EXPECT_EQ(codex.model, "gpt-5.3-codex-spark");
    EXPECT_EQ(codex.reasoning_effort, "low");
    set("volcengine", "codex_oauth", {{K::ArkModelId, "openai/ gpt-x "}});
    codex = std::get<CodexProviderSettings>(*wechat_reply_llm_config(true));
    EXPECT_EQ(codex.model, "gpt-x");
    EXPECT_EQ(codex.reasoning_effort, "medium");
}

}  // namespace
}  // namespace qm::creds
