// The Volcengine session against a local wss server that speaks the binary frame protocol.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "asr/volcengine/volcengine_client.hpp"
#include "asr/still_clock.hpp"
#include "asr/volcengine/volcengine_protocol.hpp"
#include "support/fake_ws_server.hpp"

namespace qm::asr {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::FakeWsServer;
using testsupport::WsPeer;
namespace volc = volcengine;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes response(const std::string& json, bool final) {
    return volc::encode_frame(volc::kFullServerResponse, final ? volc::kFlagsLast : volc::kFlagsNone,
                              volc::kSerializationJson, bytes_of(json), std::nullopt);
}
std::string result(const std::string& text) { return nlohmann::json{{"result", {{"text", text}}}}.dump(); }

creds::VolcengineAsrConfig keys() { return {"1234567890", "access-token", "volc.seedasr.sauc.duration"}; }

// Reads frames until the last packet; all frames in order.
std::vector<Bytes> read_until_last(WsPeer& peer) {
    std::vector<Bytes> frames;
    while (auto m = peer.read()) {
        frames.push_back(bytes_of(m->data));
        if (frames.back().size() >= 2 && (frames.back()[1] & 0x0F) == volc::kFlagsLastSequence) break;
    }
    return frames;
}

TEST(VolcengineSession, StreamsByteExactFramesAndDeliversPiecesAndTheFinalText) {
    std::promise<std::vector<Bytes>> frames_seen;
    std::promise<std::map<std::string, std::string>> headers_seen;
    FakeWsServer server(true, [&](WsPeer& peer) {
        headers_seen.set_value(peer.headers);
        auto frames = read_until_last(peer);
        frames_seen.set_value(frames);
        peer.send_binary(response(result("你好"), false));
        peer.send_binary(response(result("你好世界"), false));
        peer.send_binary(response(result("你号世界"), false));
        peer.send_binary(response(result("你好世界。"), true));
        peer.read();
    });
    auto client = VolcengineClient::create(keys(), {{"医美", true}}, {nullptr, server.host_port()});
    std::vector<std::string> pieces;
    client->set_transcript_listener([&](const std::string& p) { pieces.push_back(p); });
    ASSERT_TRUE(client->connect());
    client->push(Bytes(10000, 0x01));
    client->push(Bytes(3000, 0x02));
    ASSERT_TRUE(client->finish());
    auto final = client->await_final();
    ASSERT_TRUE(final) << asr_error_message(final.error());
    EXPECT_EQ(final->text, "你好世界。");
    EXPECT_EQ(pieces, (std::vector<std::string>{"你好", "世界", "。"}));

    auto headers = headers_seen.get_future().get();
    EXPECT_EQ(headers["x-api-app-key"], "1234567890");
    EXPECT_EQ(headers["x-api-access-key"], "access-token");
    EXPECT_EQ(headers["x-api-resource-id"], "volc.seedasr.sauc.duration");
    auto frames = frames_seen.get_future().get();
    ASSERT_EQ(frames.size(), 5u);
    // The full client request: header, sequence 1, JSON naming this connection.
    EXPECT_EQ(Bytes(frames[0].begin(), frames[0].begin() + 8), (Bytes{0x11, 0x11, 0x10, 0x00, 0, 0, 0, 1}));
    auto request = nlohmann::json::parse(frames[0].begin() + 12, frames[0].end());
    EXPECT_EQ(request["user"]["uid"], headers["x-api-connect-id"]);
    EXPECT_EQ(request["request"]["context"], R"({"hotwords":[{"word":"医美"}]})");
    // Two 6400-byte pieces, the 200-byte remainder, then the last packet with -5.
    Bytes first(6400, 0x01);
    Bytes second(3600, 0x01);
    second.insert(second.end(), 2800, 0x02);
    EXPECT_EQ(frames[1], volc::encode_frame(2, 1, 0, first, 2));
    EXPECT_EQ(frames[2], volc::encode_frame(2, 1, 0, second, 3));
    EXPECT_EQ(frames[3], volc::encode_frame(2, 1, 0, Bytes(200, 0x02), 4));
    EXPECT_EQ(frames[4], (Bytes{0x11, 0x23, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFB, 0, 0, 0, 0}));
    EXPECT_EQ(client->frames_sent(), 3u);
    EXPECT_EQ(client->bytes_sent(), 13000u);
    // A second wait finds nothing.
    EXPECT_EQ(client->await_final().error(), AsrError::no_final_result());
}

TEST(VolcengineSession, ServiceErrorsAndRefusalsMapToTheirFailures) {
    {
        FakeWsServer server(true, [&](WsPeer& peer) {
            peer.read();
            Bytes error = {0x11, 0xF0, 0x00, 0x00, 0, 0, 4, 0xD2, 0, 0, 0, 3, 'b', 'a', 'd'};
            peer.send_binary(error);
            peer.read();
        });
        auto client = VolcengineClient::create(keys(), {}, {nullptr, server.host_port()});
        ASSERT_TRUE(client->connect());
        auto final = client->await_final();
        ASSERT_FALSE(final);
        EXPECT_EQ(asr_error_message(final.error()), "语音服务连接失败：ASR error 1234: bad");
    }
    for (int status : {401, 403}) {
        FakeWsServer server(true, [](WsPeer&) {}, status);
        auto client = VolcengineClient::create(keys(), {}, {nullptr, server.host_port()});
        auto connected = client->connect();
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error(), AsrError::credentials_rejected(static_cast<std::uint16_t>(status)));
    }
    {
        FakeWsServer server(true, [](WsPeer&) {}, 500);
        auto client = VolcengineClient::create(keys(), {}, {nullptr, server.host_port()});
        auto connected = client->connect();
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().kind, AsrError::Kind::Connect);
        EXPECT_NE(connected.error().text.find("500"), std::string::npos);
    }
    {
        auto client = VolcengineClient::create({"", "k", "r"}, {}, {nullptr, std::string("127.0.0.1:1")});
        EXPECT_EQ(client->connect().error(), AsrError::not_configured());
        auto bad_header = VolcengineClient::create({"a\nb", "k", "r"}, {}, {nullptr, std::string("127.0.0.1:1")});
        EXPECT_EQ(bad_header->connect().error(), AsrError::connect("failed to parse header value"));
    }
}

TEST(VolcengineSession, AnUntrustedCertificateIsRefused) {
    testsupport::test_certificate();
    const char* saved = std::getenv("SSL_CERT_FILE");
    std::string keep = saved ? saved : "";
    FakeWsServer server(true, [](WsPeer& peer) { peer.read(); });
    ::setenv("SSL_CERT_FILE", "/nonexistent.pem", 1);
    auto client = VolcengineClient::create(keys(), {}, {nullptr, server.host_port()});
    auto connected = client->connect();
    ::setenv("SSL_CERT_FILE", keep.c_str(), 1);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind, AsrError::Kind::Connect);
}

TEST(VolcengineSession, AStreamThatEndsAfterAPartialYieldsThePartial) {
    FakeWsServer server(true, [&](WsPeer& peer) {
        read_until_last(peer);
        peer.send_binary(response(result("先说的部分"), false));
        peer.close();
    });
    auto client = VolcengineClient::create(keys(), {}, {nullptr, server.host_port()});
    ASSERT_TRUE(client->connect());
    client->push(Bytes(640, 0));
    ASSERT_TRUE(client->finish());
    auto final = client->await_final();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->text, "先说的部分");
}

TEST(VolcengineSession, AServerThatStallsAfterTheHandshakeEndsInTheBoundedTime) {
    auto clock = std::make_shared<ManualClock>();
    FakeWsServer server(true, [&](WsPeer& peer) { peer.stall(); });  // reads nothing, answers nothing
    auto client = VolcengineClient::create(keys(), {}, {clock, server.host_port()});
    ASSERT_TRUE(client->connect());
    // More audio than the socket buffers take: writes stop making progress.
    for (int i = 0; i < 1500; ++i) client->push(Bytes(64000, 0));
    auto finished = std::async(std::launch::async, [&] { return client->finish(); });
    auto ready = [&] { return finished.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::milliseconds(800));  // the drain limit: the last packet is queued behind the rest
    // The finish goes on to wait for the last packet's write, with the rest of its limit before it.
    EXPECT_TRUE(clock->wait_for_sleeper_with(std::chrono::milliseconds(12000)));
    EXPECT_FALSE(ready());
    clock->advance(std::chrono::milliseconds(11999));
    // Still asleep, a millisecond short of its limit.
    EXPECT_TRUE(clock->wait_for_sleeper_with(std::chrono::milliseconds(1)));
    EXPECT_FALSE(ready());
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(finished.get().error(), AsrError::timeout());
    // The final wait shares the finish limit: it has nothing left to wait.
    EXPECT_EQ(client->await_final().error(), AsrError::timeout());
}

TEST(VolcengineSession, FinalWaitGivesUpAfterTwelveSecondsWithTheCachedPartial) {
    auto clock = std::make_shared<ManualClock>();
    FakeWsServer server(true, [&](WsPeer& peer) {
        peer.read();
        peer.send_binary(response(result("半句"), false));
        peer.stall();
    });
    auto client = VolcengineClient::create(keys(), {}, {clock, server.host_port()});
    std::promise<void> got_partial;
    client->set_transcript_listener([&](const std::string&) { got_partial.set_value(); });
    ASSERT_TRUE(client->connect());
    got_partial.get_future().wait();
    auto waited = std::async(std::launch::async, [&] { return client->await_final(); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::seconds(12));
    auto final = waited.get();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->text, "半句");
}


// The connection ends without a closing frame after a partial: the partial comes back at once, not after the
// twelve-second final wait; without any text the failure is a connection failure.
TEST(VolcengineSession, ADroppedConnectionEndsAtOnceKeepingThePartial) {
    for (const bool with_text : {true, false}) {
        FakeWsServer server(true, [&](WsPeer& peer) {
            peer.read();
            if (with_text) peer.send_binary(response(result("断线前的话"), false));
            peer.read();
            peer.drop();
        });
        // On a clock that nobody moves, the session can only end without waiting for any of its limits.
        auto clock = std::make_shared<ManualClock>();
        auto client = VolcengineClient::create(keys(), {}, {clock, server.host_port()});
        ASSERT_TRUE(client->connect());
        client->push(Bytes(6400, 0));
        auto ended = testing::end_without_waiting(*client, *clock, [&] { client->close_audio(); });
        ASSERT_TRUE(ended) << "the session waited for its time limit";
        const auto& final = *ended;
        if (with_text) {
            ASSERT_TRUE(final) << asr_error_message(final.error());
            EXPECT_EQ(final->text, "断线前的话");
        } else {
            ASSERT_FALSE(final);
            EXPECT_EQ(final.error().kind, AsrError::connect("x").kind);
        }
    }
}

}  // namespace
}  // namespace qm::asr
