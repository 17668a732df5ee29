// The DashScope session against a local ws server that speaks the run-task protocol.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "asr/bailian/bailian_client.hpp"
#include "asr/still_clock.hpp"
#include "support/answer_gate.hpp"
#include "support/fake_ws_server.hpp"

namespace qm::asr {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;
using testsupport::AnswerGate;
using testsupport::FakeWsServer;
using testsupport::WsMessage;
using testsupport::WsPeer;

creds::BailianAsrConfig config_for(const FakeWsServer& server, std::string key = " sk-test ") {
    return {std::move(key), "ws://" + server.host_port() + "/api-ws/v1/inference/", "  ", std::nullopt};
}

std::string event(const std::string& name) { return json{{"header", {{"event", name}}}}.dump(); }
std::string sentence(const std::string& text, bool end, int id) {
    return json{{"header", {{"event", "result-generated"}}},
                {"payload", {{"output", {{"sentence", {{"text", text}, {"sentence_end", end}, {"sentence_id", id}}}}}}}}
        .dump();
}

// Reads until finish-task; every message in order.
std::vector<WsMessage> read_until_finish(WsPeer& peer) {
    std::vector<WsMessage> seen;
    while (auto m = peer.read()) {
        seen.push_back(*m);
        if (!m->binary && m->data.find("finish-task") != std::string::npos) break;
    }
    return seen;
}

TEST(BailianSession, PreBufferedAudioGoesOutInFramesAfterTaskStartedThenFinishTask) {
    std::promise<std::vector<WsMessage>> seen;
    std::promise<std::string> auth;
    AnswerGate buffered;  // the task starts once the audio waits in the client's buffer
    buffered.stall();
    FakeWsServer server(false, [&](WsPeer& peer) {
        auth.set_value(peer.headers["authorization"]);
        auto run = peer.read();
        buffered.wait();
        peer.send_text(event("task-started"));
        auto messages = read_until_finish(peer);
        messages.insert(messages.begin(), *run);
        seen.set_value(messages);
        peer.send_text(sentence("你好世界", true, 1));
        peer.send_text(sentence("世界和平", true, 2));
        peer.send_text(sentence("还在说", false, 3));
        peer.send_text(event("task-finished"));
        peer.read();
    });
    const auto release = buffered.released_at_exit();
    auto client = BailianClient::create(config_for(server));
    ASSERT_TRUE(client->connect());
    client->push(Bytes(5000, 7));
    buffered.release();
    ASSERT_TRUE(client->finish());
    auto final = client->await_final();
    ASSERT_TRUE(final) << asr_error_message(final.error());
    EXPECT_EQ(final->text, "你好世界和平");
    EXPECT_EQ(final->duration_ms, 156u);  // 5000 bytes / 32

    EXPECT_EQ(auth.get_future().get(), "bearer sk-test");
    auto messages = seen.get_future().get();
    std::string shapes;
    for (const auto& m : messages) shapes += (m.binary ? "bin:" : "text:") + std::to_string(m.data.size()) + " ";
    ASSERT_EQ(messages.size(), 4u) << shapes;
    auto run = json::parse(messages[0].data);
    const std::string task = run["header"]["task_id"];
    EXPECT_EQ(messages[0].data,
              R"({"header":{"action":"run-task","streaming":"duplex","task_id":")" + task +
                  R"("},"payload":{"function":"recognition","input":{},"model":"fun-asr-realtime",)"
                  R"("parameters":{"format":"pcm","sample_rate":16000},"task":"asr","task_group":"audio"}})");
    EXPECT_TRUE(messages[1].binary);
    EXPECT_EQ(messages[1].data.size(), 3200u);
    EXPECT_EQ(messages[2].data.size(), 1800u);
    EXPECT_EQ(messages[3].data, R"({"header":{"action":"finish-task","streaming":"duplex","task_id":")" + task +
                                    R"("},"payload":{"input":{}}})");
}

TEST(BailianSession, FramesRacingTaskStartedKeepCaptureOrder) {
    std::promise<std::string> audio;
    AnswerGate half_pushed;  // the task starts while the capture goes on: half of it is buffered by then
    half_pushed.stall();
    FakeWsServer server(false, [&](WsPeer& peer) {
        peer.read();
        half_pushed.wait();
        peer.send_text(event("task-started"));
        std::string bytes;
        for (const auto& m : read_until_finish(peer))
            if (m.binary) bytes += m.data;
        audio.set_value(bytes);
        peer.send_text(event("task-finished"));
        peer.read();
    });
    const auto release = half_pushed.released_at_exit();
    auto client = BailianClient::create(config_for(server));
    ASSERT_TRUE(client->connect());
    // Two-byte counters pushed in small chunks, at a capture's pace, while the task starts.
    std::string expected;
    for (std::uint16_t i = 0; i < 20000; ++i) {
        Bytes chunk = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
        expected.append(chunk.begin(), chunk.end());
        client->push(chunk);
        if (i == 10000) half_pushed.release();
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(client->finish());
    ASSERT_TRUE(client->await_final());
    EXPECT_TRUE(audio.get_future().get() == expected);
}

TEST(BailianSession, FailuresAndEndingsMapToTheirOutcomes) {
    {
        FakeWsServer server(false, [&](WsPeer& peer) {
            peer.read();
            peer.send_text(R"({"header":{"event":"task-failed","error_message":"quota exceeded"}})");
            peer.send_text(event("task-finished"));
            peer.read();
        });
        auto client = BailianClient::create(config_for(server));
        ASSERT_TRUE(client->connect());
        EXPECT_EQ(client->await_final().error(), AsrError::recognition("quota exceeded"));
        EXPECT_EQ(client->await_final().error(), AsrError::no_final_result());
        EXPECT_TRUE(client->finish());  // ended: nothing more to send
    }
    {
        FakeWsServer server(false, [&](WsPeer& peer) {
            peer.read();
            peer.send_text(event("task-started"));
            peer.send_text("{not json");
            peer.send_text(sentence("第一句", true, 1));
            peer.send_text(sentence("第二句", true, 2));
            peer.close();
        });
        auto client = BailianClient::create(config_for(server));
        ASSERT_TRUE(client->connect());
        auto final = client->await_final();
        ASSERT_TRUE(final);
        EXPECT_EQ(final->text, "第一句第二句");
    }
    {
        FakeWsServer server(false, [&](WsPeer& peer) {
            peer.read();
            peer.close();
        });
        auto client = BailianClient::create(config_for(server));
        ASSERT_TRUE(client->connect());
        EXPECT_EQ(client->await_final().error(), AsrError::no_final_result());
    }
    {
        FakeWsServer server(false, [](WsPeer&) {});
        EXPECT_EQ(BailianClient::create(config_for(server, "   "))->connect().error(), AsrError::not_configured());
        EXPECT_EQ(BailianClient::create(config_for(server, "a\x01"))->connect().error(),
                  AsrError::connect("failed to parse header value"));
        EXPECT_EQ(server.connections(), 0);
    }
}

TEST(BailianSession, AServerThatNeverStartsTheTaskEndsInTheBoundedTime) {
    auto clock = std::make_shared<ManualClock>();
    FakeWsServer server(false, [&](WsPeer& peer) { peer.stall(); });
    auto client = BailianClient::create(config_for(server), clock);
    ASSERT_TRUE(client->connect());
    client->push(Bytes(6400, 1));
    auto finished = std::async(std::launch::async, [&] { return client->finish(); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(finished.get().error(), AsrError::timeout());
    auto waited = std::async(std::launch::async, [&] { return client->await_final(); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::seconds(12));
    EXPECT_EQ(waited.get().error(), AsrError::timeout());
}

TEST(BailianSession, CloseWhileWaitingGivesNoFinalResult) {
    auto clock = std::make_shared<ManualClock>();
    FakeWsServer server(false, [&](WsPeer& peer) { peer.stall(); });
    auto client = BailianClient::create(config_for(server), clock);
    ASSERT_TRUE(client->connect());
    auto waited = std::async(std::launch::async, [&] { return client->await_final(); });
    EXPECT_TRUE(clock->wait_for_sleepers(1));  // the final result is waited for
    client->close();
    const bool ended = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) clock->advance(std::chrono::seconds(12));  // a close that ends nothing: the wait's limit does
    EXPECT_TRUE(ended) << "the close did not end the wait";
    EXPECT_EQ(waited.get().error(), AsrError::no_final_result());
}


// A server (or the network) that ends the TCP connection without a closing frame: the session ends at once, with
// the text recognised so far, or with a connection failure when there was none.
TEST(BailianSession, ADroppedConnectionEndsAtOnceKeepingTheRecognisedText) {
    struct Case {
        const char* name;
        bool with_text;
        bool tls;
    };
    for (const Case c : {Case{"text then drop", true, false}, Case{"drop before any text", false, false},
                         Case{"text then drop over TLS", true, true}}) {
        FakeWsServer server(c.tls, [&](WsPeer& peer) {
            peer.read();
            peer.send_text(event("task-started"));
            if (c.with_text) peer.send_text(sentence("先听到的半句", false, 1));
            peer.read();  // the first audio frame
            peer.drop();
        });
        auto config = config_for(server);
        if (c.tls) config.url = "wss://" + server.host_port() + "/api-ws/v1/inference/";
        // On a clock that nobody moves, the session can only end without waiting for any of its limits.
        auto clock = std::make_shared<ManualClock>();
        auto client = BailianClient::create(config, clock);
        ASSERT_TRUE(client->connect()) << c.name;
        client->push(Bytes(6400, 1));
        auto ended = testing::end_without_waiting(*client, *clock, [&] { client->close(); });
        ASSERT_TRUE(ended) << c.name << ": the session waited for its time limit";
        const auto& final = *ended;
        if (c.with_text) {
            ASSERT_TRUE(final) << c.name << ": " << asr_error_message(final.error());
            EXPECT_EQ(final->text, "先听到的半句") << c.name;
        } else {
            ASSERT_FALSE(final) << c.name;
            EXPECT_EQ(final.error().kind, AsrError::connect("x").kind) << c.name;
        }
    }
}

}  // namespace
}  // namespace qm::asr
