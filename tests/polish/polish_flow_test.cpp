#include <gtest/gtest.h>

#include <future>

#include "logging/logger.hpp"
#include "persistence/preferences/default_style_prompts.hpp"
#include "polish/polish_flow.hpp"
#include "llm_fixture.hpp"

namespace qm::polish {
namespace {

using namespace testing_support;
using testsupport::RecordedRequest;
using testsupport::ScriptedConnection;
using testsupport::ScriptedHttpServer;

class PolishFlow : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::string reply = chat_answer("整理好的话。");
    std::string raw_reply;  // when set, sent as the whole body
    int status = 200;
    bool hang = false;
    ScriptedHttpServer server{[this](const RecordedRequest&, ScriptedConnection& c) {
        if (hang) {  // silent for a minute (or until the test ends), far past the limit the clock stands for
            c.pause(std::chrono::seconds(60));
            return;
        }
        if (!raw_reply.empty()) {
            c.head(status, "application/json");
            c.write(raw_reply);
            return;
        }
        c.whole(status, "application/json", reply);
    }};
    FlowContext ctx() { return FlowContext{clock, openai_source(openai_settings(server.base()))}; }
    PolishRequest request(PolishMode mode = PolishMode::Light) {
        PolishRequest r;
        r.raw_transcript = "嗯那个原话";
        r.pack_prompt = "P";
        r.mode = mode;
        r.thinking = true;
        return r;
    }
};

TEST_F(PolishFlow, SuccessAndRawBypass) {
    const PolishOutcome ok = polish_with_timeout(request(), ctx());
    EXPECT_EQ(ok.text, "整理好的话。");
    EXPECT_EQ(ok.error, std::nullopt);
    EXPECT_NE(server.requests().at(0).body.find(R"("thinking":{"type":"enabled"})"), std::string::npos);

    PolishRequest raw = request(PolishMode::Raw);
    raw.pack_prompt = prefs::default_style_system_prompts().raw;
    const std::size_t before = server.request_count();
    const PolishOutcome bypass = polish_with_timeout(raw, ctx());
    EXPECT_EQ(bypass.text, "嗯那个原话");
    EXPECT_EQ(bypass.error, std::nullopt);
    EXPECT_EQ(server.request_count(), before);
    raw.pack_prompt += "。";
    EXPECT_EQ(polish_with_timeout(raw, ctx()).text, "整理好的话。");
    EXPECT_EQ(server.request_count(), before + 1);
}

TEST_F(PolishFlow, EveryFailureKeepsTheRawTextWithTheMessage) {
    log::Capture logs;
    struct Case {
        const char* name;
        int status;
        std::string reply;
        std::string raw_reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"status", 429, "{}", "", "AI 服务返回异常（HTTP 429）"},
        {"not JSON", 200, "\xc3\x28 garbage", "", "AI 服务返回内容异常：not valid JSON: "},
        {"only a reasoning block", 200, chat_answer("<think>想</think>"), "", "AI 服务返回内容异常：清理后的回答为空"},
        {"only an opening phrase", 200, chat_answer("以下是整理后的内容："), "", "AI 服务返回内容异常：清理后的回答为空"},
        {"50 MB answer", 200, "", std::string(50u << 20, 'x'), "网络连接失败：response body larger than"},
    };
    for (const auto& c : cases) {
        status = c.status;
        reply = c.reply;
        raw_reply = c.raw_reply;
        const PolishOutcome o = polish_with_timeout(request(), ctx());
        EXPECT_EQ(o.text, "嗯那个原话") << c.name;
        ASSERT_TRUE(o.error.has_value()) << c.name;
        EXPECT_TRUE(o.error->starts_with(c.error)) << c.name << ": " << *o.error;
        EXPECT_TRUE(logs.contains("[coord] polish failed, falling back to raw: " + *o.error)) << c.name;
    }
    FlowContext no_key = ctx();
    no_key.providers.wechat_reply_llm_config =
        [](bool) -> std::expected<std::variant<LlmSettings, CodexSettings>, std::string> {
        return std::unexpected(std::string("API Key 为空"));
    };
    EXPECT_EQ(polish_with_timeout(request(), no_key).error, std::optional<std::string>("API Key 为空"));
}

TEST_F(PolishFlow, AProviderThatNeverAnswersGivesTheRawTextAfterSeventyFiveSeconds) {
    hang = true;
    log::Capture logs;
    auto pending = std::async(std::launch::async, [&] { return polish_with_timeout(request(), ctx()); });
    // The 75 s limit itself, not a shorter wait of the request that may be asleep first.
    ASSERT_TRUE(clock->wait_for_sleeper_with(std::chrono::seconds(75)));
    clock->advance(std::chrono::seconds(75));
    const PolishOutcome o = pending.get();
    EXPECT_EQ(o.text, "嗯那个原话");
    EXPECT_EQ(o.error, std::optional<std::string>("AI 处理超过 75 秒，已自动停止。请检查网络后重试。"));
    EXPECT_TRUE(logs.contains("[coord] polish timed out, falling back to raw"));
}

TEST_F(PolishFlow, GeminiIsChosenByItsExactId) {
    reply = R"({"candidates":[{"content":{"parts":[{"text":"<think>x</think>双子座"}]}}]})";
    FlowContext c = ctx();
    c.providers.active_llm_provider_id = [] { return std::string("gemini"); };
    c.providers.gemini_llm_config = [this]() -> std::expected<GeminiSettings, std::string> {
        GeminiSettings g;
        g.api_key = "k";
        g.model = "gemini-2.5-flash";
        g.base_url = server.base() + "/v1beta";
        return g;
    };
    EXPECT_EQ(polish_with_timeout(request(), c).text, "双子座");
    EXPECT_NE(server.requests().back().request_line.find(":generateContent"), std::string::npos);
    c.providers.active_llm_provider_id = [] { return std::string("Gemini"); };
    reply = chat_answer("兼容");
    EXPECT_EQ(polish_with_timeout(request(), c).text, "兼容");
    EXPECT_NE(server.requests().back().request_line.find("/chat/completions"), std::string::npos);
}

TEST(SplitPolishTranslation, Table) {
    using Split = std::optional<std::pair<std::optional<std::string>, std::string>>;
    const std::vector<std::pair<std::string, Split>> cases = {
        {"[[QUILLMATE_POLISHED_SOURCE]]\n明天见。\n[[QUILLMATE_TRANSLATION]]\nSee you tomorrow.",
         std::make_pair(std::optional<std::string>("明天见。"), std::string("See you tomorrow."))},
        {"[[QUILLMATE_TRANSLATION]] Hi", std::make_pair(std::optional<std::string>(), std::string("Hi"))},
        {"[[QUILLMATE_POLISHED_SOURCE]]源[[QUILLMATE_TRANSLATION]]  \n", std::nullopt},
        {"[[QUILLMATE_TRANSLATION]]T[[QUILLMATE_POLISHED_SOURCE]]S",
         std::make_pair(std::optional<std::string>(), std::string("T[[QUILLMATE_POLISHED_SOURCE]]S"))},
        {"no markers", std::nullopt},
    };
    for (const auto& [answer, expected] : cases) EXPECT_EQ(split_polish_translation(answer), expected) << answer;
}

TEST_F(PolishFlow, PolishAndTranslateFallsBackToAPlainTranslation) {
    log::Capture logs;
    reply = chat_answer("没有标记的回答");
    const TranslationOutcome o = polish_and_translate(request(), "英语", ctx());
    EXPECT_EQ(o.text, "没有标记的回答");
    EXPECT_EQ(o.polished_source, std::nullopt);
    EXPECT_EQ(o.error, std::nullopt);
    EXPECT_TRUE(logs.contains("[coord] polish+translate output missing markers; falling back to plain translate"));
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_NE(server.requests()[0].body.find("QUILLMATE_TRANSLATION"), std::string::npos);
    EXPECT_EQ(server.requests()[1].body.find("QUILLMATE_TRANSLATION"), std::string::npos);
    reply = chat_answer("[[QUILLMATE_POLISHED_SOURCE]]源[[QUILLMATE_TRANSLATION]]Target");
    const TranslationOutcome split = polish_and_translate(request(), "英语", ctx());
    EXPECT_EQ(split.text, "Target");
    EXPECT_EQ(split.polished_source, std::optional<std::string>("源"));
}

}  // namespace
}  // namespace qm::polish
