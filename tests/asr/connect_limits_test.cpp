// Opening a recognizer's connection to a host that takes the TCP connection and then never answers (the TLS
// handshake of wss, the upgrade request of ws): the connect ends at its time limit with a connect failure that
// says it timed out, and a close during it ends it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "asr/asr_error.hpp"
#include "asr/bailian/bailian_client.hpp"
#include "asr/volcengine/volcengine_client.hpp"
#include "asr/ws_connection.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace qm::asr {
namespace {

using namespace std::chrono_literals;
using testsupport::SilentPeer;
using Steady = std::chrono::steady_clock;

// One recognizer's connect and close, whatever its type.
struct Opening {
    std::function<std::expected<void, AsrError>()> connect;
    std::function<void()> close;
};

template <class Client>
Opening opening_of(std::shared_ptr<Client> client, void (Client::*close)()) {
    return {[client] { return client->connect(); }, [client, close] { (client.get()->*close)(); }};
}

struct Case {
    const char* name;
    std::function<Opening(const SilentPeer&)> open;
};

const Case kCases[] = {
    {"wss: the TLS handshake is never answered",
     [](const SilentPeer& peer) {
         auto client = VolcengineClient::create({"1234567890", "access-token", "volc.seedasr.sauc.duration"}, {},
                                                {nullptr, peer.host_port()});
         return opening_of(client, &VolcengineClient::close_audio);
     }},
    {"ws: the upgrade request is never answered",
     [](const SilentPeer& peer) {
         auto client = BailianClient::create(
             {"sk-test", "ws://" + peer.host_port() + "/api-ws/v1/inference/", "", std::nullopt});
         return opening_of(client, &BailianClient::close);
     }},
};

// Runs the connect on a thread of its own; a connect still waiting when the test gives up is released by closing
// the peer's connections, so that a missing limit fails the test instead of hanging it.
class StalledConnect {
public:
    StalledConnect(SilentPeer& peer, Opening opening)
        : peer_(peer), opening_(std::move(opening)), began_(Steady::now()),
          result_(std::async(std::launch::async, opening_.connect)) {}
    ~StalledConnect() {
        opening_.close();
        peer_.release();
        if (result_.valid()) result_.wait();
    }
    Steady::time_point began() const { return began_; }
    // The connect's result when it ended by `until`.
    std::optional<std::expected<void, AsrError>> ended_by(Steady::time_point until) {
        if (result_.wait_until(until) != std::future_status::ready) return std::nullopt;
        return result_.get();
    }

private:
    SilentPeer& peer_;
    Opening opening_;
    Steady::time_point began_;
    std::future<std::expected<void, AsrError>> result_;
};

TEST(ConnectLimits, AConnectThatIsNeverAnsweredEndsAtItsLimit) {
    testsupport::ScopedEnv limit(kWsConnectLimitVariable, "2");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        SilentPeer peer;
        StalledConnect connect(peer, c.open(peer));
        ASSERT_TRUE(peer.wait_for_talking(1, 10s)) << "the client never reached the peer";
        const auto result = connect.ended_by(connect.began() + 12s);
        ASSERT_TRUE(result.has_value()) << "the connect waited past its limit";
        const auto waited = Steady::now() - connect.began();
        EXPECT_GE(waited, 1900ms);
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error(), AsrError::connect("connect timed out after 2 s"));
        EXPECT_EQ(asr_error_message(result->error()), "语音服务连接失败：connect timed out after 2 s");
    }
}

TEST(ConnectLimits, ACloseDuringTheConnectEndsItAtOnce) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        SilentPeer peer;
        const Opening opening = c.open(peer);
        StalledConnect connect(peer, opening);
        ASSERT_TRUE(peer.wait_for_talking(1, 10s)) << "the client never reached the peer";
        std::this_thread::sleep_until(connect.began() + 3s);  // the user gives up after three seconds
        const auto closed_at = Steady::now();
        opening.close();
        // Well before the connect's own limit (twelve seconds from its start) would end it.
        const auto result = connect.ended_by(closed_at + 5s);
        ASSERT_TRUE(result.has_value()) << "the close did not end the connect";
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().kind, AsrError::Kind::Connect);
    }
}

TEST(ConnectLimits, TheLimitIsTwelveSecondsAndOnlyShortenedByTheVariable) {
    const std::pair<std::optional<std::string>, std::chrono::seconds> cases[] = {
        {std::nullopt, 12s}, {"3", 3s}, {"12", 12s}, {"40", 12s}, {"0", 12s}, {"-2", 12s}, {"2s", 12s}, {"", 12s}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        testsupport::ScopedEnv variable(kWsConnectLimitVariable, value);
        EXPECT_EQ(ws_connect_limit(), expected);
    }
}

}  // namespace
}  // namespace qm::asr
