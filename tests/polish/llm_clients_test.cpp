#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>

#include "logging/logger.hpp"
#include "polish/codex_client.hpp"
#include "polish/llm_gemini.hpp"
#include "polish/sse_reader.hpp"
#include "support/temp_dir.hpp"
#include "llm_fixture.hpp"

namespace qm::polish {
namespace {

using namespace testing_support;
using testsupport::ScriptedConnection;
using testsupport::ScriptedHttpServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(OpenAiClient, SendsTheExactBodyAndHeaders) {
    ScriptedHttpServer server(
        [](auto&, ScriptedConnection& c) { c.whole(200, "application/json", chat_answer("好的。")); });
    LlmSettings s = openai_settings(server.base());
    s.extra_headers = {{"X-Trace", "t1"}};
    auto answer = post_chat_completion(s, "系统", "用户");
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(*answer, "好的。");
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.request_line, "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(
        r.body,
        R"({"messages":[{"content":"系统","role":"system"},{"content":"用户","role":"user"}],)"
        R"("model":"deepseek-chat","stream":false,"temperature":0.30000001192092896,"thinking":{"type":"disabled"}})");
    EXPECT_EQ(chosen_headers(r),
              (Headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test"}, {"X-Trace", "t1"}}));

    s.api_key = "   ";
    ASSERT_TRUE(post_chat_completion(s, "S", "U").has_value());
    EXPECT_EQ(server.requests().at(1).header("Authorization"), "");
}

TEST(OpenAiClient, ReasoningMemberByProviderTable) {
    struct Case {
        std::string provider, base, model;
        bool thinking;
        std::string expected;  // the body without messages, as written
    };
    const std::string tail = R"("stream":false,"temperature":0.30000001192092896)";
    const std::vector<Case> cases = {
        {"openai", "https://x/v1", "openai/GPT-5-Pro", false,
         R"({"model":"openai/GPT-5-Pro","reasoning_effort":"high",)" + tail + "}"},
        {"openai", "https://x/v1", "o3-mini", false, R"({"model":"o3-mini","reasoning_effort":"low",)" + tail + "}"},
        {"openai", "https://x/v1", "o3-mini", true, R"({"model":"o3-mini","reasoning_effort":"medium",)" + tail + "}"},
        {"openai", "https://x/v1", "gpt-4o", true, R"({"model":"gpt-4o",)" + tail + "}"},
        {"codingPlanX", "", "m", true, R"({"model":"m","reasoning_effort":"medium",)" + tail + "}"},
        {"minimax", "", "m", true, R"({"model":"m",)" + tail + R"(,"thinking":{"type":"adaptive"}})"},
        {"alibabaCoding", "", "m", false, R"({"enable_thinking":false,"model":"m",)" + tail + "}"},
        {"openrouterFree", "", "m", false,
         R"({"model":"m","reasoning":{"effort":"none","exclude":true},)" + tail + "}"},
        {"custom", "https://API.DeepSeek.com/v1/", "m", false,
         R"({"model":"m",)" + tail + R"(,"thinking":{"type":"disabled"}})"},
        {"custom", "api.deepseek.com/v1", "m", false, R"({"model":"m",)" + tail + "}"},
        {"ark", "https://dashscope.aliyuncs.com/v1", "m", true, R"({"enable_thinking":true,"model":"m",)" + tail + "}"},
        // Other providers are told apart by the host of their base URL alone.
        {"custom", " https://api.minimaxi.com:8443/v1 ", "m", false,
         R"({"model":"m",)" + tail + R"(,"thinking":{"type":"disabled"}})"},
        {"custom", "https://openrouter.ai/api/v1", "m", true,
         R"({"model":"m","reasoning":{"effort":"medium","exclude":true},)" + tail + "}"},
        {"custom", "https://dashscope.aliyuncs.com/compatible-mode/v1", "m", false,
         R"({"enable_thinking":false,"model":"m",)" + tail + "}"},
        {"custom", "http://127.0.0.1:8080/deepseek/v1", "m", true, R"({"model":"m",)" + tail + "}"},
        {"custom", "https://", "m", true, R"({"model":"m",)" + tail + "}"},
        {"custom", "", "m", true, R"({"model":"m",)" + tail + "}"},
    };
    for (const auto& c : cases) {
        LlmSettings s;
        s.provider_id = c.provider;
        s.base_url = c.base;
        s.model = c.model;
        s.thinking = c.thinking;
        auto body = build_chat_request_body(s, false, nlohmann::json::array());
        body.erase("messages");
        EXPECT_EQ(compact_json(body), c.expected) << c.provider << " " << c.base << " " << c.model;
    }
    LlmSettings nan;
    nan.temperature = std::nanf("");
    EXPECT_TRUE(build_chat_request_body(nan, true, nlohmann::json::array())["temperature"].is_null());
    EXPECT_EQ(chat_completions_url(" https://h/v1/chat/completions "), "https://h/v1/chat/completions");
    EXPECT_EQ(chat_completions_url("https://h/v1//"), "https://h/v1//chat/completions");
}

TEST(OpenAiClient, AnswerAndStatusErrors) {
    std::string long_body = std::string(199, 'a') + "你好";  // a character spans bytes 200..202
    ScriptedHttpServer server([&](const testsupport::RecordedRequest& r, ScriptedConnection& c) {
        if (r.body.find("429") != std::string::npos) c.whole(429, "text/plain", long_body);
        else if (r.body.find("empty") != std::string::npos) c.whole(200, "application/json", R"({"choices":[]})");
        else if (r.body.find("null") != std::string::npos)
            c.whole(200, "application/json", R"({"choices":[{"message":{"content":null}}]})");
        else c.whole(200, "application/json", "\xff\xfe not json");
    });
    const LlmSettings s = openai_settings(server.base());
    auto status = post_chat_completion(s, "S", "429");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), LlmError::http_status(429, std::string(199, 'a')));
    EXPECT_EQ(post_chat_completion(s, "S", "empty").error(), LlmError::bad_response("choices array is empty"));
    EXPECT_EQ(post_chat_completion(s, "S", "null").error(), LlmError::bad_response("message.content is not a string"));
    auto bad = post_chat_completion(s, "S", "bytes");
    EXPECT_TRUE(bad.error().message.starts_with("not valid JSON: ")) << bad.error().message;
}

TEST(OpenAiClient, RefusedConnectIsRetriedOnceAfterHalfASecond) {
    log::Capture logs;
    const std::uint16_t port = testsupport::refused_port();
    LlmSettings s = openai_settings("http://127.0.0.1:" + std::to_string(port));
    auto clock = std::make_shared<ManualClock>();
    auto pending = std::async(std::launch::async, [&] { return post_chat_completion(s, "S", "U", {{}, clock}); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_TRUE(logs.contains("[llm] send transient failure, retry in 500ms: "));
    // The model comes up while the sender waits: the second attempt reaches it.
    testsupport::FakeHttpServer model(200, chat_answer("第二次"), port);
    clock->advance(std::chrono::milliseconds(499));
    // Not yet: the sender's wait still has its last millisecond to go.
    EXPECT_TRUE(clock->wait_for_sleeper_with(std::chrono::milliseconds(1)));
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto result = pending.get();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, "第二次");
    EXPECT_EQ(model.requests().size(), 1u);
}

TEST(OpenAiClient, ATimeOutIsNeverRetried) {
    log::Capture logs;
    ScriptedHttpServer server([](auto&, ScriptedConnection& c) { c.pause(std::chrono::milliseconds(3000)); });
    const LlmSettings s = openai_settings(server.base(), "deepseek", 1);
    auto result = post_chat_completion(s, "S", "U");
    EXPECT_EQ(result.error(), LlmError::timeout());
    EXPECT_EQ(result.error().display(), "AI 服务响应太慢，请稍后再试");
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_FALSE(logs.contains("retry in"));
}

TEST(OpenAiClient, KeyedRequestsDoNotFollowRedirects) {
    ScriptedHttpServer target([](auto&, ScriptedConnection& c) { c.whole(200, "application/json", chat_answer("x")); });
    ScriptedHttpServer server([&](auto&, ScriptedConnection& c) {
        c.write("HTTP/1.1 302 Found\r\nLocation: " + target.base() + "/v1/chat/completions\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n");
    });
    auto result = post_chat_completion(openai_settings(server.base()), "S", "U");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 302);
    EXPECT_EQ(target.request_count(), 0u);
}

TEST(OpenAiClient, ASecretInAnExtraHeaderIsNotRedirected) {
    ScriptedHttpServer target([](auto&, ScriptedConnection& c) { c.whole(200, "application/json", chat_answer("x")); });
    ScriptedHttpServer server([&](auto&, ScriptedConnection& c) {
        c.write("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target.base() +
                "/v1/chat/completions\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    LlmSettings s = openai_settings(server.base());
    s.api_key = "";
    s.extra_headers = {{"api-key", "SECRET"}};
    auto result = post_chat_completion(s, "S", "U");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 307);
    EXPECT_EQ(target.request_count(), 0u);
}

TEST(GeminiClient, SendsTheExactBodyAndHeadersOnce) {
    ScriptedHttpServer server([](auto&, ScriptedConnection& c) {
        c.whole(200, "application/json",
                R"({"candidates":[{"content":{"parts":[{"text":"a"},{"x":1},{"text":"b"}]}}]})");
    });
    GeminiSettings g;
    g.api_key = "g-key";
    g.model = "gemini-2.5-flash";
    g.base_url = server.base() + "/v1beta//";
    g = shared_llm_client(std::move(g));
    const auto body = build_gemini_request_body(g, "S", gemini_polish_contents({{"A原", "A出"}}, "U"));
    const std::string url = gemini_generate_url(g.base_url, g.model);
    auto answer = gemini_generate_content(url, g, body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(gemini_response_text(*answer).value(), "ab");
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.request_line, "POST /v1beta/models/gemini-2.5-flash:generateContent HTTP/1.1");
    EXPECT_EQ(chosen_headers(r), (Headers{{"Content-Type", "application/json"}, {"x-goog-api-key", "g-key"}}));
    const std::string wrapped = nlohmann::json(wrap_raw_transcript("A原")).dump();
    EXPECT_EQ(
        r.body,
        R"({"contents":[{"parts":[{"text":)" + wrapped +
            R"(}],"role":"user"},{"parts":[{"text":"A出"}],"role":"model"},{"parts":[{"text":"U"}],"role":"user"}],)"
            R"("generationConfig":{"temperature":0.30000001192092896,"thinkingConfig":{"thinkingBudget":0}},)"
            R"("systemInstruction":{"parts":[{"text":"S"}]}})");
    g.thinking = true;
    EXPECT_EQ(compact_json(build_gemini_request_body(g, "S", {})["generationConfig"]),
              R"({"temperature":0.30000001192092896})");

    log::Capture logs;
    g.base_url = "http://127.0.0.1:" + std::to_string(testsupport::refused_port());
    auto refused = gemini_generate_content(gemini_generate_url(g.base_url, g.model), g, body);
    EXPECT_EQ(refused.error().kind, LlmError::Kind::Network);
    EXPECT_FALSE(logs.contains("retry in"));
}

TEST(GeminiClient, AnswerTextAndEventTable) {
    const std::vector<std::pair<std::string, std::string>> errors = {
        {"[]", "missing candidates array"},
        {R"({"candidates":[]})", "candidates array is empty"},
        {R"({"candidates":[{"content":{}}]})", "missing content.parts"},
        {R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})", "candidates[0].content.parts[*].text 为空"},
    };
    for (const auto& [body, message] : errors)
        EXPECT_EQ(gemini_response_text(body).error(), LlmError::bad_response(message)) << body;
    std::string pending = "data: 1\n\ndata: 2\r\n\r\ndata: 3";
    EXPECT_EQ(parse_gemini_sse_event(pending), (std::vector<std::string>{"data: 1", "data: 2"}));
    EXPECT_EQ(pending, "data: 3");
    EXPECT_EQ(gemini_contents_from_messages({{"system", "s"}, {"assistant", "a"}})[0]["role"], "user");
}

class CodexClient : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    testsupport::ScopedEnv path{"WORDLARK_CODEX_AUTH_PATH", (dir / "auth.json").string()};
    void SetUp() override {
        const std::string payload = "{\"exp\":" + std::to_string(unix_time_seconds() + 3600) + "}";
        std::string b64;
        static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::uint32_t acc = 0;
        int bits = 0;
        for (unsigned char ch : payload) {
            acc = (acc << 8) | ch;
            for (bits += 8; bits >= 6;) b64.push_back(a[(acc >> (bits -= 6)) & 63]);
        }
        if (bits) b64.push_back(a[(acc << (6 - bits)) & 63]);
        token = "h." + b64 + ".s";
        std::ofstream(dir / "auth.json") << R"({"tokens":{"access_token":")" << token << R"(","account_id":"acct"}})";
    }
    CodexSettings settings(const std::string& base) {
        CodexSettings s;
        s.base_url = base + "/backend-api/";
        s.model = "openai/gpt-5.3-codex-spark";
        s.reasoning_effort = "low";
        s.client = cached_llm_client(30, true);
        return s;
    }
    std::string token;
};

TEST_F(CodexClient, SendsTheExactBodyAndHeadersAndReadsTheStream) {
    const std::string stream =
        "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"你\"}\n\n"
        "data: not json\n\n"
        "data: {\"type\":\"response.output_text.delta\",\"delta\":\"好\"}\n\n"
        "data: {\"type\":\"response.completed\",\"response\":{\"output_text\":\"别的\"}}\n\ndata: [DONE]";
    ScriptedHttpServer server([&](auto&, ScriptedConnection& c) {
        c.head(200, "text/event-stream");
        // Split inside the three bytes of 你.
        const std::size_t cut = stream.find("你") + 1;
        c.write(stream.substr(0, cut));
        c.pause(std::chrono::milliseconds(5));
        c.write(stream.substr(cut));
    });
    log::Capture logs;
    std::vector<std::string> seen;
    DeltaSink sink = [&](std::string_view d) { seen.emplace_back(d); };
    auto answer = answer_via_codex({}, {{"user", "问"}, {"assistant", "答"}, {"tool", "t"}}, settings(server.base()),
                                   sink, std::stop_token{});
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(*answer, "你好");
    EXPECT_EQ(seen, (std::vector<std::string>{"你", "好"}));
    EXPECT_TRUE(logs.contains("[llm] codex SSE parse skip: "));
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.request_line, "POST /backend-api/codex/responses HTTP/1.1");
    EXPECT_EQ(chosen_headers(r), (Headers{{"Content-Type", "application/json"}, {"Accept", "text/event-stream"},
                                          {"Authorization", "Bearer " + token}, {"chatgpt-account-id", "acct"},
                                          {"OpenAI-Beta", "responses=experimental"}, {"originator", "codex_cli_rs"}}));
    const std::string system = nlohmann::json(selection_qa_system_prompt({})).dump();
    EXPECT_EQ(
        r.body,
        R"({"include":["reasoning.encrypted_content"],"input":[{"content":[{"text":)" + system +
            R"(,"type":"input_text"}],"role":"developer","type":"message"},)"
            R"({"content":[{"text":"问","type":"input_text"}],"role":"user","type":"message"},)"
            R"({"content":[{"text":"答","type":"output_text"}],"role":"assistant","type":"message"},)"
            R"({"content":[{"text":"t","type":"input_text"}],"role":"user","type":"message"}],)"
            R"("instructions":"You are the Quillmate text polishing assistant. Follow the developer messages exactly and return only the final user-visible text.",)"
            R"("model":"gpt-5.3-codex-spark","reasoning":{"effort":"low"},"store":false,"stream":true,"text":{"verbosity":"medium"}})");
}

TEST_F(CodexClient, FinalTextStatusAndSignInFailures) {
    std::string reply;
    int status = 200;
    ScriptedHttpServer server([&](auto&, ScriptedConnection& c) {
        if (status != 200) {
            c.whole(status, "text/plain", std::string(500, 'e'));
            return;
        }
        c.head(200, "text/event-stream");
        c.write(reply);
    });
    const auto s = settings(server.base());
    reply =
        "data: {\"type\":\"response.done\",\"response\":{\"output\":[{\"type\":\"reasoning\"},{\"type\":\"message\","
        "\"content\":[{\"text\":\"甲\"},{\"content\":\"乙\"}]}]}}";  // the last event lacks its blank line
    EXPECT_EQ(polish_via_codex({}, s).value(), "甲乙");
    reply = "data: {\"type\":\"other\"}\n\n";
    EXPECT_EQ(polish_via_codex({}, s).error(), LlmError::http_status(200, "empty stream"));
    status = 401;
    EXPECT_EQ(polish_via_codex({}, s).error(), LlmError::http_status(401, std::string(200, 'e')));
    const std::size_t before = server.request_count();
    std::filesystem::remove(dir / "auth.json");
    EXPECT_EQ(polish_via_codex({}, s).error().kind, LlmError::Kind::AuthUnavailable);
    EXPECT_EQ(server.request_count(), before);
    EXPECT_EQ(codex_model_or_default(" a/ "), "gpt-5.3-codex-spark");
    EXPECT_EQ(codex_responses_url("https://h/backend-api//"), "https://h/backend-api//codex/responses");
}

}  // namespace
}  // namespace qm::polish

namespace qm::polish {
namespace {

TEST_F(CodexClient, CancelledAnswerKeepsTheTextReceived) {
    std::atomic<int> seen{0};
    // Each piece once the one before has reached the sink, so that what arrives after the cancel does not depend on
    // how fast the machine is.
    ScriptedHttpServer server([&](auto&, ScriptedConnection& c) {
        c.head(200, "text/event-stream");
        for (int i = 0; i < 500; ++i) {
            for (int wait = 0; wait < 10000 && seen.load() < i && c.pause(std::chrono::milliseconds(1)); ++wait) {
            }
            if (!c.write("data: {\"type\":\"response.output_text.delta\",\"delta\":\"字\"}\n\n")) return;
        }
    });
    std::stop_source cancel;
    DeltaSink sink = [&](std::string_view) {
        if (++seen == 2) cancel.request_stop();
    };
    auto answer = answer_via_codex({}, {{"user", "问"}}, settings(server.base()), sink, cancel.get_token());
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_GE(answer->size(), 6u);
    EXPECT_LT(answer->size(), 300u);
}

TEST(OpenAiClient, AnUnsendableHeaderFailsAtOnceWithoutRetry) {
    log::Capture logs;
    LlmSettings s = openai_settings("http://127.0.0.1:" + std::to_string(testsupport::refused_port()));
    s.api_key = "sk-bad\n";
    auto result = post_chat_completion(s, "S", "U");
    EXPECT_EQ(result.error().kind, LlmError::Kind::Network);
    EXPECT_TRUE(logs.contains("[llm] request body not clonable, skipping retry"));
    EXPECT_FALSE(logs.contains("retry in"));
}

}  // namespace
}  // namespace qm::polish
