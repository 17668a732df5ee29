// The polishing commands as the pages call them: repolish through a real language-model client against a local
// fake model, the default prompts, and the provider model listing and credential checks.
#include <gtest/gtest.h>

#include "account/cloud_account_services.hpp"
#include "account/session_store.hpp"
#include "account/verification.hpp"
#include "commands/polish_commands.hpp"
#include "commands/provider_checks.hpp"
#include "commands_fixture.hpp"
#include "persistence/preferences/default_style_prompts.hpp"
#include "persistence/style_packs/builtin_style_packs.hpp"
#include "polish/llm_polish_services.hpp"
#include "support/fake_http_server.hpp"
#include "support/scripted_http_server.hpp"

namespace qm::commands::testing {
namespace {

using testsupport::RecordedRequest;
using testsupport::ScriptedConnection;
using testsupport::ScriptedHttpServer;

// Records the order of the account calls among the model's requests.
class FakeAccount final : public account::AccountServices {
public:
    explicit FakeAccount(std::vector<std::string>& order) : order_(order) {}
    std::expected<void, std::string> verify_commercial_session(std::string_view feature) override {
        order_.push_back("verify " + std::string(feature));
        return {};
    }
    std::expected<void, std::string> meter_text_usage(std::string_view, std::string_view task, std::uint64_t,
                                                      std::uint64_t output_chars) override {
        order_.push_back("meter " + std::string(task) + " " + std::to_string(output_chars));
        return {};
    }

private:
    std::vector<std::string>& order_;
};

class PolishCommandsTest : public CommandsTest {
protected:
    std::vector<std::string> order;
    std::string model_reply = R"({"choices":[{"message":{"content":"以下是整理后的内容：\n整理好的话。"}}]})";
    int model_status = 200;
    ScriptedHttpServer model{[this](const RecordedRequest& r, ScriptedConnection& c) {
        order.push_back("model " + r.request_line.substr(0, r.request_line.find(' ', 5)));
        c.whole(model_status, "application/json", model_reply);
    }};

    void SetUp() override {
        CommandsTest::SetUp();
        auto s = services();
        s.polish = std::make_shared<polish::LlmPolishServices>();
        s.account = std::make_shared<FakeAccount>(order);
        start(std::move(s));
        add_polish_commands(table);
        ASSERT_EQ(call("set_active_llm_provider", {{"provider", "deepseek"}}), ok("null"));
        for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {"ark.endpoint", model.base() + "/v1"}, {"ark.api_key", "sk-1"}, {"ark.model_id", "deepseek-chat"}})
            ASSERT_EQ(call("set_credential", {{"account", k}, {"value", v}}), ok("null"));
    }
};

TEST_F(PolishCommandsTest, RepolishAsksTheModelAfterVerifyingTheSessionThenReportsUsage) {
    change_prefs(
        [](prefs::Preferences& p) { p.activeStylePackId = stylepacks::builtin_pack_id(prefs::PolishMode::Light); });
    EXPECT_EQ(call("repolish", {{"rawText", "嗯那个原文"}, {"mode", "light"}}), ok(R"("整理好的话。")"));
    EXPECT_EQ(order,
              (std::vector<std::string>{"verify repolish", "model POST /v1/chat/completions", "meter repolish 6"}));
    const std::string body = model.requests().at(0).body;
    EXPECT_NE(body.find("# 用户回复设置（高优先级）"), std::string::npos);
    EXPECT_NE(body.find("# 本次模式硬规则：优化"), std::string::npos);

    order.clear();
    change_prefs(
        [](prefs::Preferences& p) { p.activeStylePackId = stylepacks::builtin_pack_id(prefs::PolishMode::Raw); });
    EXPECT_EQ(call("repolish", {{"rawText", "原文"}, {"mode", "light"}}), ok(R"("原文")"));
    EXPECT_TRUE(order.empty()) << "the raw pack asks no model";

    change_prefs(
        [](prefs::Preferences& p) { p.activeStylePackId = stylepacks::builtin_pack_id(prefs::PolishMode::Formal); });
    model_status = 429;
    EXPECT_EQ(call("repolish", {{"rawText", "原文"}, {"mode", "formal"}}), rejected("AI 服务返回异常（HTTP 429）"));
}

TEST_F(PolishCommandsTest, DefaultPromptsCommand) {
    const auto p = prefs::default_style_system_prompts();
    nlohmann::ordered_json expected{
        {"raw", p.raw}, {"light", p.light}, {"structured", p.structured}, {"formal", p.formal}};
    EXPECT_EQ(call("get_default_style_system_prompts", nlohmann::json::object()), ok(expected.dump()));
}

TEST_F(PolishCommandsTest, CredentialCheckUsesTheClientOfRealCalls) {
    EXPECT_EQ(call("validate_provider_credentials", {{"kind", "llm"}}), ok(R"({"ok":true})"));
    EXPECT_NE(model.requests().back().body.find("验证连接"), std::string::npos);
    model_status = 429;
    EXPECT_EQ(call("validate_provider_credentials", {{"kind", "llm"}}), rejected("providerHttpStatus:429"));
    EXPECT_EQ(call("validate_provider_credentials", {{"kind", "LLM"}}), rejected("unknown provider kind: LLM"));

    // Gemini goes through its own interface, not the chat-completions one.
    model_status = 200;
    model_reply = R"({"candidates":[{"content":{"parts":[{"text":"好"}]}}]})";
    ASSERT_EQ(call("set_active_llm_provider", {{"provider", "gemini"}}), ok("null"));
    // Each provider keeps its own entry.
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"ark.endpoint", model.base() + "/v1beta"}, {"ark.api_key", "sk-1"}, {"ark.model_id", "deepseek-chat"}})
        ASSERT_EQ(call("set_credential", {{"account", k}, {"value", v}}), ok("null"));
    EXPECT_EQ(call("validate_provider_credentials", {{"kind", "llm"}}), ok(R"({"ok":true})"));
    EXPECT_EQ(model.requests().back().request_line, "POST /v1beta/models/deepseek-chat:generateContent HTTP/1.1");
    EXPECT_EQ(model.requests().back().header("x-goog-api-key"), "sk-1");
    EXPECT_EQ(model.requests().back().header("Authorization"), "");
}

TEST_F(PolishCommandsTest, ModelListing) {
    model_reply = R"({"data":[{"id":"b"},{"id":" a"},{"id":"a"},{"id":"b"},{"id":"  "},{"x":1}]})";
    ASSERT_EQ(call("set_credential", {{"account", "ark.endpoint"}, {"value", model.base() + "/v1/chat/completions/"}}),
              ok("null"));
    EXPECT_EQ(call("list_provider_models", {{"kind", "llm"}}), ok(R"({"models":["a","b"]})"));
    EXPECT_EQ(model.requests().back().request_line, "GET /v1/models HTTP/1.1");
    EXPECT_EQ(model.requests().back().header("Authorization"), "Bearer sk-1");
    model_status = 401;
    EXPECT_EQ(call("list_provider_models", {{"kind", "llm"}}), rejected("providerHttpStatus:401"));
    // A list of 100 MB is not read whole.
    model_status = 200;
    model_reply = R"({"data":[)" + std::string(100u << 20, ' ') + "]}";
    EXPECT_EQ(call("list_provider_models", {{"kind", "llm"}}),
              rejected("读取响应失败: response body larger than 4194304 bytes"));
    model_reply.clear();
    ASSERT_EQ(call("set_active_llm_provider", {{"provider", "codex_oauth"}}), ok("null"));
    ASSERT_EQ(call("set_credential", {{"account", "ark.model_id"}, {"value", "gpt-5.4"}}), ok("null"));
    const std::size_t before = model.request_count();
    EXPECT_EQ(call("list_provider_models", {{"kind", "llm"}}),
              ok(R"({"models":["gpt-5.3-codex-spark","gpt-5.3-codex","gpt-5.4","gpt-5.5"]})"));
    EXPECT_EQ(model.request_count(), before);
}

TEST(ProviderCheckPieces, UploadUrlAndClip) {
    const std::vector<std::pair<std::string, std::string>> uploads = {
        {"https://h/v1", "https://h/v1/audio/transcriptions"},
        {"https://h/v1/chat/completions/", "https://h/v1/audio/transcriptions"},
        {"https://h/v1/audio", "https://h/v1/audio/transcriptions"},
        {"https://h/v1/audio/transcriptions", "https://h/v1/audio/transcriptions"},
        {"https://h/v1?x=1", "https://h/v1/audio/transcriptions?x=1"},
        {"https://h", "https://h/audio/transcriptions"},
        // The base is kept as written (user, case, port, fragment); only its path changes.
        {" https://user@H:8443/v1/ ", "https://user@H:8443/v1/audio/transcriptions"},
        {"https://h/v1#f", "https://h/v1/audio/transcriptions#f"},
    };
    for (const auto& [in, out] : uploads) EXPECT_EQ(transcriptions_endpoint_url(in).value(), out) << in;
    for (const char* invalid : {"no scheme", "h/v1", "://h/v1", "https:///v1", "https://?x=1", "https:h/v1"})
        EXPECT_EQ(transcriptions_endpoint_url(invalid).error(), "endpointInvalid") << invalid;
    const auto clip = silent_wav_clip(250);
    ASSERT_EQ(clip.size(), 8044u);
    EXPECT_EQ(std::string(clip.begin(), clip.begin() + 4), "RIFF");
    EXPECT_EQ(clip[4] | clip[5] << 8, 36 + 8000);
    EXPECT_EQ(clip[24] | clip[25] << 8 | clip[26] << 16, 16000);
    EXPECT_EQ(clip[40] | clip[41] << 8, 8000);
}

}  // namespace
}  // namespace qm::commands::testing

namespace qm::commands::testing {
namespace {

TEST_F(PolishCommandsTest, WhisperUploadCheckTable) {
    ASSERT_EQ(call("set_active_asr_provider", {{"provider", "openai-whisper"}}), ok("null"));
    for (auto [k, v] :
         std::vector<std::pair<std::string, std::string>>{{"asr.endpoint", model.base() + "/v1/chat/completions"},
                                                          {"asr.api_key", "ak"},
                                                          {"asr.model", " whisper-1 "}})
        ASSERT_EQ(call("set_credential", {{"account", k}, {"value", v}}), ok("null"));
    struct Case {
        int status;
        std::string reply;
        Answer expected;
    };
    const std::vector<Case> cases = {
        {200, R"({"text":null})", ok(R"({"ok":true})")},
        {200, R"([1])", rejected("asrMissingTextField")},
        {200, "not json", rejected("asrInvalidJson")},
        {401, R"({"error":"no"})", rejected("providerHttpStatus:401")},
        {200, R"({"text":")" + std::string((1 << 20) - 11, 'x') + "\"}", ok(R"({"ok":true})")},
        {200, std::string((1 << 20) + 1, ' '), rejected("providerResponseTooLarge")},
    };
    for (const auto& c : cases) {
        model_status = c.status;
        model_reply = c.reply;
        EXPECT_EQ(call("validate_provider_credentials", {{"kind", "asr"}}), c.expected) << c.reply.substr(0, 20);
    }
    const auto r = model.requests().back();
    EXPECT_EQ(r.request_line, "POST /v1/audio/transcriptions HTTP/1.1");
    EXPECT_EQ(r.header("Authorization"), "Bearer ak");
    EXPECT_NE(r.body.find("name=\"file\"; filename=\"wordlark-asr-check.wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFF"),
              std::string::npos);
    EXPECT_NE(r.body.find("name=\"model\"\r\n\r\nwhisper-1\r\n"), std::string::npos);

    ASSERT_EQ(call("set_credential", {{"account", "asr.model"}, {"value", "  "}}), ok("null"));
    EXPECT_EQ(call("validate_provider_credentials", {{"kind", "asr"}}), rejected("asrModelMissing"));
}

// The streaming and MiMo providers are tested with the clients their dictations use.
TEST_F(PolishCommandsTest, SpeechProviderChecksUseTheirOwnClients) {
    // MiMo: the 250 ms silent clip goes to the chat-completions interface under the default model.
    model_reply = R"({"choices":[{"message":{"content":""}}]})";
    ASSERT_EQ(call("set_active_asr_provider", {{"provider", "xiaomi-mimo-asr"}}), ok("null"));
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{{"asr.endpoint", model.base() + "/v1"},
                                                                         {"asr.api_key", "mk"}})
        ASSERT_EQ(call("set_credential", {{"account", k}, {"value", v}}), ok("null"));
    EXPECT_EQ(call("validate_provider_credentials", {{"kind", "asr"}}), ok(R"({"ok":true})"));
    const auto r = model.requests().back();
    EXPECT_EQ(r.request_line, "POST /v1/chat/completions HTTP/1.1");
    EXPECT_NE(r.body.find("mimo-v2.5-asr"), std::string::npos);
    model_status = 401;
    EXPECT_FALSE(call("validate_provider_credentials", {{"kind", "asr"}}).ok);

    // Bailian: a blank key is refused before anything is sent.
    ASSERT_EQ(call("set_active_asr_provider", {{"provider", "bailian"}}), ok("null"));
    ASSERT_EQ(call("set_credential", {{"account", "asr.api_key"}, {"value", "  "}}), ok("null"));
    EXPECT_EQ(call("validate_provider_credentials", {{"kind", "asr"}}), rejected("API Key 为空"));

    // Volcengine: its streaming client tries to connect (here to a port nobody listens on) and reports that.
    testsupport::ScopedEnv host("QUILLMATE_VOLCENGINE_HOST", "127.0.0.1:9");
    ASSERT_EQ(call("set_active_asr_provider", {{"provider", "volcengine"}}), ok("null"));
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{{"volcengine.app_key", "1234567890"},
                                                                         {"volcengine.access_key", "ak"}})
        ASSERT_EQ(call("set_credential", {{"account", k}, {"value", v}}), ok("null"));
    auto volcengine = call("validate_provider_credentials", {{"kind", "asr"}});
    EXPECT_FALSE(volcengine.ok);
    EXPECT_TRUE(volcengine.text.starts_with("语音服务连接失败")) << volcengine.text;
    EXPECT_EQ(model.requests().back().request_line, r.request_line);  // no upload was tried
}

}  // namespace
}  // namespace qm::commands::testing

namespace qm::commands::testing {
namespace {

// The same repolish with the real account client against a fake account service.
class RepolishWithAccountTest : public CommandsTest {
protected:
    std::vector<std::string> order;
    std::mutex order_mutex;
    void note(std::string what) {
        std::lock_guard lock(order_mutex);
        order.push_back(std::move(what));
    }
    testsupport::FakeHttpServer account_service{[this](const testsupport::RecordedRequest& r) {
        note("account " + r.request_line.substr(0, r.request_line.find('?') == std::string::npos
                                                        ? r.request_line.find(" HTTP")
                                                        : r.request_line.find('?')));
        if (r.request_line.starts_with("GET /v1/client/bootstrap"))
            return testsupport::CannedResponse{200, R"({"account":{"status":"active","id":"acc-7"}})"};
        return testsupport::CannedResponse{200, "{}"};
    }};
    ScriptedHttpServer model{[this](const RecordedRequest& r, ScriptedConnection& c) {
        note("model " + r.request_line.substr(0, r.request_line.find(" HTTP")));
        c.whole(200, "application/json", R"({"choices":[{"message":{"content":"整理好的话。"}}]})");
    }};
    std::optional<testsupport::ScopedEnv> api_base;

    void SetUp() override {
        CommandsTest::SetUp();
        api_base.emplace("FERNCAST_API_BASE", account_service.base());
        auto s = services();
        s.polish = std::make_shared<polish::LlmPolishServices>();
        s.account = std::make_shared<account::CloudAccountServices>(account::AccountContext{
            nullptr, std::make_shared<ManualClock>(), std::make_shared<account::VerifiedSessionCache>()});
        start(std::move(s));
        account::CommercialSession session;
        session.token = "tok-1";
        session.device_id = "windows_dev";
        ASSERT_TRUE(account::save_commercial_session(session).has_value());
        ASSERT_EQ(call("set_active_llm_provider", {{"provider", "deepseek"}}), ok("null"));
        for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {"ark.endpoint", model.base() + "/v1"}, {"ark.api_key", "sk-1"}, {"ark.model_id", "deepseek-chat"}})
            ASSERT_EQ(call("set_credential", {{"account", k}, {"value", v}}), ok("null"));
    }
};

TEST_F(RepolishWithAccountTest, VerifiesPolishesThenMeters) {
    change_prefs(
        [](prefs::Preferences& p) { p.activeStylePackId = stylepacks::builtin_pack_id(prefs::PolishMode::Light); });
    EXPECT_EQ(call("repolish", {{"rawText", "原文"}, {"mode", "light"}}), ok(R"("整理好的话。")"));
    std::lock_guard lock(order_mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"account POST /v1/devices/bind", "account GET /v1/client/bootstrap",
                                               "model POST /v1/chat/completions", "account POST /v1/usage/meter"}));
    const auto meter = account_service.requests().back();
    EXPECT_NE(meter.body.find("\"repolish\""), std::string::npos);
    EXPECT_EQ(meter.header("Authorization"), "Bearer tok-1");
}

}  // namespace
}  // namespace qm::commands::testing
