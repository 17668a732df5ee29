// The vision request's settings, the reader of its answer, and the owner of its sender (the process's worker lane,
// which the end of the program waits for); the request itself is exercised with a session's image in
// tests/coordinator/dictation/face_advice_test.cpp.
#include "polish/vision_request.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include "core/deadline.hpp"
#include "core/process_end.hpp"
#include "persistence/credentials/credential_keys.hpp"
#include "persistence/credentials/provider_settings.hpp"
#include "support/answer_gate.hpp"
#include "support/credentials_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"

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

// While the service holds its answer, the request runs on the process's worker lane, so the end of the program sees
// it as work still running (a detached sender would pass for quiet); the process's end stops it, the caller comes
// back at once, and the lane is quiet then. Ends the process with 0 when all of it holds.
[[noreturn]] void end_the_program_during_a_vision_request(const std::function<void(std::string)>& use_service) {
    testsupport::AnswerGate held;
    held.stall();
    testsupport::FakeHttpServer service([&held](const testsupport::RecordedRequest&) {
        held.wait(std::chrono::seconds(60));
        return testsupport::CannedResponse{200, R"({"choices":[{"message":{"content":"late"}}]})"};
    });
    use_service(service.base() + "/v1");
    auto asked = std::async(std::launch::async, [] {
        return request_vision_observation(system_clock(), "看看这张图", "data:image/png;base64,AA", false,
                                          [] { return false; });
    });
    if (!testsupport::eventually([&] { return !service.requests().empty(); }, std::chrono::seconds(30))) {
        if (asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            const auto early = asked.get();
            std::fprintf(stderr, "answered before it reached the service: %s\n",
                         early ? "an observation" : early.error().c_str());
        }
        std::_Exit(2);
    }
    if (close_workers(std::chrono::milliseconds(200))) std::_Exit(3);  // the sender is seen running
    begin_process_end();
    if (asked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::_Exit(4);
    if (asked.get().error() != kVisionCancelled) std::_Exit(5);
    if (!close_workers(std::chrono::seconds(30))) std::_Exit(6);  // and it ended with the end
    held.release();
    std::_Exit(0);
}

// Run in a child process of its own: the end is never undone.
TEST_F(VisionSettingsTest, TheSenderIsWorkTheEndOfTheProgramWaitsFor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto use_service = [this](std::string base) { store_llm("openai", "sk-provider", std::move(base)); };
    EXPECT_EXIT(end_the_program_during_a_vision_request(use_service), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::polish
