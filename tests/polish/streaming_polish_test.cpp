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
using Kind = StreamingPolishOutcome::Kind;

// The same event with every line ended by CR LF.
std::string crlf(const std::string& lf_text) {
    std::string out;
    for (char ch : lf_text) {
        if (ch == '\n') out += '\r';
        out += ch;
    }
    return out;
}

std::vector<std::string> drain(DeltaChannel& channel) {
    std::vector<std::string> out;
    while (auto d = channel.receive()) out.push_back(*d);
    return out;
}

// Three events (one with an event line, one that is not JSON, one [DONE]) carrying multi-byte text.
const std::string kStream = "event: message\n" + sse_delta("你好，") + "data: {oops\n\n" + sse_delta("明天") +
                            "data:" + sse_delta("见😊").substr(5) + "data: [DONE]\n\n";
const std::vector<std::string> kDeltas = {"你好，", "明天", "见😊"};

// The stream sent in two writes, cut at every position in turn: each cut gives the same deltas and text.
void expect_same_deltas_for_every_split(const std::string& stream) {
    std::atomic<std::size_t> cut{1};
    ScriptedHttpServer server([&](const RecordedRequest&, ScriptedConnection& c) {
        c.head(200, "text/event-stream");
        c.write(stream.substr(0, cut));
        c.pause(std::chrono::milliseconds(2));
        c.write(stream.substr(cut));
    });
    const LlmSettings s = openai_settings(server.base());
    for (std::size_t k = 1; k < stream.size(); ++k) {
        cut = k;
        DeltaChannel channel;
        auto text = stream_polish_completion(s, {{"user", "x"}}, channel, {});
        channel.close();
        ASSERT_TRUE(text.has_value()) << "split at " << k << ": " << text.error().display();
        EXPECT_EQ(*text, "你好，明天见😊") << "split at " << k;
        EXPECT_EQ(drain(channel), kDeltas) << "split at " << k;
    }
}

TEST(StreamingPolish, SameDeltasForEverySplitPosition) {
    log::Capture logs;
    expect_same_deltas_for_every_split(kStream);
    ScriptedHttpServer server([&](const RecordedRequest&, ScriptedConnection& c) {
        c.head(200, "text/event-stream");
        c.write(kStream);
    });
    const LlmSettings s = openai_settings(server.base());
    DeltaChannel channel;
    ASSERT_TRUE(stream_polish_completion(s, {{"user", "x"}}, channel, {}).has_value());
    EXPECT_TRUE(logs.contains("[llm] polish SSE parse skip: "));
    EXPECT_TRUE(logs.contains("; payload preview: {oops"));
    const auto r = server.requests().at(0);
    EXPECT_EQ(chosen_headers(r), (std::vector<std::pair<std::string, std::string>>{
                                     {"Content-Type", "application/json"},
                                     {"Accept", "text/event-stream"},
                                     {"Authorization", "Bearer sk-test"}}));
    EXPECT_EQ(r.body, R"({"messages":[{"content":"x","role":"user"}],"model":"deepseek-chat","stream":true,)"
                      R"("temperature":0.30000001192092896,"thinking":{"type":"disabled"}})");
}

TEST(StreamingPolish, AStreamThatStallsHalfWayIsANetworkFailure) {
    ScriptedHttpServer server([](const RecordedRequest&, ScriptedConnection& c) {
        c.head(200, "text/event-stream");
        c.write(sse_delta("你好"));
        c.pause(std::chrono::milliseconds(3000));  // the connection stays open, nothing more comes
    });
    const LlmSettings s = openai_settings(server.base(), "deepseek", 1);
    DeltaChannel channel;
    auto text = stream_polish_completion(s, {{"user", "x"}}, channel, {});
    channel.close();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, LlmError::Kind::Network);
    EXPECT_TRUE(text.error().display().starts_with("网络连接失败：")) << text.error().display();
    EXPECT_EQ(drain(channel), std::vector<std::string>{"你好"});
}

TEST(StreamingPolish, CrlfStreamGivesTheSameDeltasForEverySplitPosition) {
    expect_same_deltas_for_every_split(crlf(kStream));
}

TEST(StreamingPolish, StreamEndingsTable) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<std::string> text;  // nothing: the error below
        std::string error;
    };
    const std::vector<Case> cases = {
        {"last event without blank line is lost", 200, sse_delta("一") + sse_delta("二").substr(0, 20), "一", ""},
        {"crlf events without an answer", 200, "data: {\"a\":1}\r\n\r\ndata: x\r\n\r\n", std::nullopt,
         "AI 服务返回异常（HTTP 200）"},
        // Lines ended by CR LF (the event stream standard allows it) are cut into events like LF lines.
        {"crlf events", 200,
         "event: message\r\n" + crlf(sse_delta("早")) + crlf(sse_delta("上好")) + "data: [DONE]\r\n\r\n", "早上好", ""},
        {"lf lines with a crlf blank line", 200, sse_delta("一").substr(0, sse_delta("一").size() - 1) + "\r\n", "一", ""},
        {"ends inside a character", 200, sse_delta("好") + "\xe4\xbd", std::nullopt,
         "网络连接失败：non-utf8 SSE chunk: stream ended in the middle of a UTF-8 codepoint"},
        {"invalid byte", 200, "data: \xff\n\n", std::nullopt, "网络连接失败：non-utf8 SSE chunk: "},
        {"empty choices and null content", 200,
         "data: {\"choices\":[]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n", std::nullopt,
         "AI 服务返回异常（HTTP 200）"},
        {"401", 401, std::string(300, 'z'), std::nullopt, "AI 服务返回异常（HTTP 401）"},
    };
    std::string body;
    int status = 200;
    ScriptedHttpServer server([&](const RecordedRequest&, ScriptedConnection& c) {
        c.head(status, status == 200 ? "text/event-stream" : "text/plain");
        c.write(body);
    });
    const LlmSettings s = openai_settings(server.base());
    for (const auto& c : cases) {
        body = c.body;
        status = c.status;
        DeltaChannel channel;
        auto text = stream_polish_completion(s, {{"user", "x"}}, channel, {});
        if (c.text) {
            ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().display();
            EXPECT_EQ(*text, *c.text) << c.name;
        } else {
            ASSERT_FALSE(text.has_value()) << c.name;
            EXPECT_TRUE(text.error().display().starts_with(c.error)) << c.name << ": " << text.error().display();
        }
    }
}

TEST(StreamingPolish, CancelKeepsWhatArrived) {
    std::atomic<int> seen{0};
    // Each piece once the one before has reached the typer, so that what arrives after the cancel does not depend
    // on how fast the machine is.
    ScriptedHttpServer server([&](const RecordedRequest&, ScriptedConnection& c) {
        c.head(200, "text/event-stream");
        for (int i = 0; i < 200; ++i) {
            for (int wait = 0; wait < 10000 && seen.load() < i && c.pause(std::chrono::milliseconds(1)); ++wait) {
            }
            if (!c.write(sse_delta("字"))) return;
        }
    });
    DeltaChannel channel;
    std::thread typer([&] {
        while (channel.receive()) ++seen;
    });
    auto text = stream_polish_completion(openai_settings(server.base()), {{"user", "x"}}, channel,
                                         [&] { return seen.load() >= 3; });
    channel.close();
    typer.join();
    ASSERT_TRUE(text.has_value());
    EXPECT_GE(text->size(), 9u);
    EXPECT_LT(text->size(), 150u);
}

class StreamingFlow : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    PolishRequest request() {
        PolishRequest r;
        r.raw_transcript = "原话";
        r.pack_prompt = "P";
        return r;
    }
};

TEST_F(StreamingFlow, GatesAnswerUnsupportedWithoutARequest) {
    bool asked = false;
    FlowContext ctx{clock, {}};
    ctx.providers.active_llm_provider_id = [&] { asked = true; return std::string("gemini"); };
    auto channel = std::make_shared<DeltaChannel>();
    PolishRequest raw = request();
    raw.mode = PolishMode::Raw;
    raw.pack_prompt = prefs::default_style_system_prompts().raw;
    EXPECT_EQ(streaming_polish(channel, raw, {}, ctx).kind, Kind::Unsupported);
    EXPECT_FALSE(asked);
    EXPECT_TRUE(channel->closed());
    channel = std::make_shared<DeltaChannel>();
    EXPECT_EQ(streaming_polish(channel, request(), {}, ctx).kind, Kind::Unsupported);
    EXPECT_TRUE(asked);

    ctx.providers = openai_source(LlmSettings{});
    ctx.providers.wechat_reply_llm_config =
        [](bool) -> std::expected<std::variant<LlmSettings, CodexSettings>, std::string> { return CodexSettings{}; };
    EXPECT_EQ(streaming_polish(std::make_shared<DeltaChannel>(), request(), {}, ctx).kind, Kind::Unsupported);
    ctx.providers.wechat_reply_llm_config =
        [](bool) -> std::expected<std::variant<LlmSettings, CodexSettings>, std::string> {
        return std::unexpected(std::string("API Key 为空"));
    };
    auto failed = streaming_polish(std::make_shared<DeltaChannel>(), request(), {}, ctx);
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_EQ(failed.text, "API Key 为空");
}

TEST_F(StreamingFlow, AnEndlessStreamEndsAtSeventyFiveSecondsWithBoundedMemory) {
    ScriptedHttpServer server([](const RecordedRequest&, ScriptedConnection& c) {
        c.head(200, "text/event-stream");
        c.write(sse_delta("开头"));
        while (c.write(": keep-alive\n\n") && c.pause(std::chrono::milliseconds(2))) {
        }
    });
    log::Capture logs;
    auto channel = std::make_shared<DeltaChannel>();
    auto outcome = std::async(std::launch::async, [&] {
        return streaming_polish(channel, request(), {},
                                FlowContext{clock, openai_source(openai_settings(server.base()))});
    });
    EXPECT_EQ(channel->receive(), std::optional<std::string>("开头"));
    ASSERT_TRUE(clock->wait_for_sleeper_with(std::chrono::seconds(75)));  // the stream's 75 s limit
    clock->advance(std::chrono::seconds(74));
    // Not yet: the limit's wait still has its last second to go.
    EXPECT_TRUE(clock->wait_for_sleeper_with(std::chrono::seconds(1)));
    EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(1));
    const auto result = outcome.get();
    EXPECT_EQ(result.kind, Kind::Failed);
    EXPECT_EQ(result.text, "AI 处理超过 75 秒，已自动停止。请检查网络后重试。");
    EXPECT_EQ(channel->receive(), std::nullopt);
    EXPECT_TRUE(logs.contains("[coord] streaming polish TIMED OUT"));
}

TEST_F(StreamingFlow, AHugeStreamIsCutOffWithAClearMessage) {
    ScriptedHttpServer server([](const RecordedRequest&, ScriptedConnection& c) {
        c.head(200, "text/event-stream");
        const std::string piece = sse_delta(std::string(4000, 'a'));
        for (std::size_t sent = 0; sent < (50u << 20) && c.write(piece); sent += piece.size()) {
        }
    });
    auto channel = std::make_shared<DeltaChannel>();
    std::thread typer([&] { drain(*channel); });
    const auto result =
        streaming_polish(channel, request(), {}, FlowContext{clock, openai_source(openai_settings(server.base()))});
    typer.join();
    EXPECT_EQ(result.kind, Kind::Failed);
    EXPECT_TRUE(result.text.starts_with("网络连接失败：response body larger than")) << result.text;
}

}  // namespace
}  // namespace qm::polish
