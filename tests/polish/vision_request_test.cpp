// The vision request's settings and the reader of its answer; the request itself is exercised with a session's
// image in tests/coordinator/dictation/face_advice_test.cpp.
#include "polish/vision_request.hpp"

#include "persistence/credentials/credential_keys.hpp"
#include "persistence/credentials/provider_settings.hpp"
#include "support/credentials_fixture.hpp"

namespace qm::polish {
namespace {

using testsupport::ScopedEnv;

class VisionSettingsTest : public creds::testing_support::VaultTest {
protected:
    ScopedEnv key{"WECHAT_REPLY_ASSISTANT_API_KEY", std::nullopt};
    ScopedEnv base{"WECHAT_REPLY_ASSISTANT_API_BASE", std::nullopt};
    ScopedEnv model{"WECHAT_REPLY_ASSISTANT_VISION_MODEL", std::nullopt};
    ScopedEnv ocr{"WECHAT_REPLY_ASSISTANT_OCR_MODEL", std::nullopt};

    // The active language-model entry (provider `llm`, with a model so that the entry counts) with the given key
    // and endpoint.
    void store_llm(std::string llm, std::optional<std::string> api_key, std::optional<std::string> endpoint) {
        creds::testing_support::store_active_llm(*vault, std::move(llm), std::move(api_key), std::move(endpoint));
    }
};

TEST(VisionAnswer, ParsesTheAnswerShapes) {
    const std::string unsupported = "视觉模型返回的 message.content 格式不支持";
    const std::string missing = "视觉模型返回缺少 message.content";
    auto with_content = [](nlohmann::json content) {
        return nlohmann::json{{"choices", {{{"message", {{"content", std::move(content)}}}}}}}.dump();
    };
    EXPECT_EQ(parse_vision_response(with_content(nlohmann::json::array(
                  {{{"type", "text"}, {"text", "第一段"}},
                   {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}},
                   {{"text", "第二段"}},
                   {{"content", "第三段"}},
                   "loose text"}))),
              "第一段第二段第三段");
    EXPECT_EQ(parse_vision_response(with_content(" 直接文字 ")), "直接文字");
    EXPECT_EQ(parse_vision_response(with_content(nlohmann::json::array({{{"text", "  "}}}))).error(), unsupported);
    EXPECT_EQ(parse_vision_response(with_content(42)).error(), unsupported);
    EXPECT_EQ(parse_vision_response(with_content(nullptr)).error(), unsupported);
    for (std::string_view body : {R"({})", R"({"choices":[]})", R"({"choices":[1]})",
                                  R"({"choices":[{"message":"x"}]})", R"({"choices":[{"message":{}}]})", R"([])"})
        EXPECT_EQ(parse_vision_response(body).error(), missing) << body;
    EXPECT_TRUE(parse_vision_response("not json").error().starts_with("视觉模型返回不是 JSON："));

    EXPECT_EQ(collect_content_text_parts(nlohmann::json::array({{{"text", 1}, {"content", "b"}}, {{"text", "a"}}})),
              "ba");
    EXPECT_EQ(collect_content_text_parts(nlohmann::json::object()), "");
}

TEST_F(VisionSettingsTest, StoredProviderKeyNeverGoesToTheBuiltInHost) {
    // A provider key without a base address: refused rather than sent to the built-in vision service.
    store_llm("openai", "sk-provider", std::nullopt);
    auto settings = resolve_vision_settings();
    ASSERT_FALSE(settings.has_value());
    EXPECT_TRUE(settings.error().starts_with("视觉模型接口地址为空")) << settings.error();

    {
        // The built-in service with its own key from the environment.
        ScopedEnv env_key{"WECHAT_REPLY_ASSISTANT_API_KEY", "env-key"};
        settings = resolve_vision_settings();
        ASSERT_TRUE(settings.has_value()) << settings.error();
        EXPECT_EQ(settings->api_key, "env-key");
        EXPECT_EQ(settings->base_url, kDefaultVisionBaseUrl);
        EXPECT_EQ(settings->model, "hy-vision-2.0-instruct");
        EXPECT_TRUE(settings->builtin_service);
    }
    {
        // The same from a .env file in the home folder.
        testsupport::write_text(dir.path() / "home" / "Desktop" / "微信回复" / ".env",
                                "WECHAT_REPLY_ASSISTANT_API_KEY=dotenv-key\n");
        settings = resolve_vision_settings();
        ASSERT_TRUE(settings.has_value()) << settings.error();
        EXPECT_EQ(settings->api_key, "dotenv-key");
        std::filesystem::remove(dir.path() / "home" / "Desktop" / "微信回复" / ".env");
    }

    // The provider's own address (stored, or the ark provider's default) carries the provider's key.
    store_llm("openai", "sk-provider", "https://llm.example.test/v1");
    settings = resolve_vision_settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->api_key, "sk-provider");
    EXPECT_EQ(settings->base_url, "https://llm.example.test/v1");
    EXPECT_FALSE(settings->builtin_service);
    store_llm("ark", "ark-key", std::nullopt);
    settings = resolve_vision_settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->api_key, "ark-key");
    EXPECT_EQ(settings->base_url, creds::kArkDefaultBaseUrl);

    // An address the user set in the environment takes the stored key as well.
    store_llm("openai", "sk-provider", std::nullopt);
    ScopedEnv env_base{"WECHAT_REPLY_ASSISTANT_API_BASE", "http://127.0.0.1:9/v1"};
    settings = resolve_vision_settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->api_key, "sk-provider");

    // No key anywhere.
    store_llm("openai", std::nullopt, std::nullopt);
    EXPECT_EQ(resolve_vision_settings().error(), "视觉模型 Key 为空");
}

}  // namespace
}  // namespace qm::polish
