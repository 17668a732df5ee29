// Opening a recognizer's connection to a host that takes the TCP connection and then never answers (the TLS
// handshake of wss, the upgrade request of ws): the connect ends at its time limit with a connect failure that
// says it timed out, and a close during it ends it at once; the session's stop ends it at once wherever it lands,
// before the connect began included. A name lookup that does not answer (a resolver on a poor network) holds
// neither a stop nor the limit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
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

// One recognizer's connect (under the session's stop) and close, whatever its type.
struct Opening {
    std::function<std::expected<void, AsrError>()> connect;
    std::function<void()> close;
};

template <class Client>
Opening opening_of(std::shared_ptr<Client> client, void (Client::*close)(), std::stop_token stop = {}) {
    return {[client, stop] { return client->connect(stop); }, [client, close] { (client.get()->*close)(); }};
}

struct Case {
    const char* name;
    std::function<Opening(const SilentPeer&, std::stop_token)> open;
};

const Case kCases[] = {
    {"wss: the TLS handshake is never answered",
     [](const SilentPeer& peer, std::stop_token stop) {
         auto client = VolcengineClient::create({"1234567890", "access-token", "volc.seedasr.sauc.duration"}, {},
                                                {nullptr, peer.host_port()});
         return opening_of(client, &VolcengineClient::close_audio, stop);
     }},
    {"ws: the upgrade request is never answered",
     [](const SilentPeer& peer, std::stop_token stop) {
         auto client = BailianClient::create(
             {"sk-test", "ws://" + peer.host_port() + "/api-ws/v1/inference/", "", std::nullopt});
         return opening_of(client, &BailianClient::close, stop);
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
        StalledConnect connect(peer, c.open(peer, {}));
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
        const Opening opening = c.open(peer, {});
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

// The session's stop reaches the socket: one that lands before the connect has begun (a stop or cancel pressed
// while the start-up got there) ends it at once, as does one during it, well before the twelve seconds of its limit.
TEST(ConnectLimits, TheSessionsStopEndsTheConnectWhereverItLands) {
    for (const bool before : {true, false}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (before ? ", stop before the connect" : ", stop during the connect"));
            SilentPeer peer;
            std::stop_source stop;
            if (before) stop.request_stop();
            StalledConnect connect(peer, c.open(peer, stop.get_token()));
            if (!before) {
                ASSERT_TRUE(peer.wait_for_talking(1, 10s)) << "the client never reached the peer";
                stop.request_stop();
            }
            const auto stopped_at = Steady::now();
            const auto result = connect.ended_by(stopped_at + 5s);
            ASSERT_TRUE(result.has_value()) << "the stop did not end the connect";
            ASSERT_FALSE(result->has_value());
            EXPECT_EQ(result->error(), AsrError::connect("connection cancelled"));
        }
    }
}

// A name lookup the test holds: it answers 127.0.0.1 once released, or by itself after eight seconds (a resolver
// that gives up late), so that a connect that waits for it fails the test instead of hanging it.
class StalledLookup {
public:
    ~StalledLookup() { release(); }
    WsNameLookup lookup() {
        return [state = state_](const std::string&, const std::string&) -> TextResult<std::vector<std::string>> {
            std::unique_lock lock(state->mutex);
            state->asked = true;
            state->changed.notify_all();
            state->changed.wait_for(lock, 8s, [&] { return state->released; });
            return std::vector<std::string>{"127.0.0.1"};
        };
    }
    bool wait_until_asked() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 30s, [&] { return state_->asked; });
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool asked = false;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(ConnectLimits, AStalledNameLookupHoldsNeitherTheStopNorTheLimit) {
    const auto url = parse_ws_url("ws://recognizer.invalid:9/stream");
    ASSERT_TRUE(url.has_value());
    {
        SCOPED_TRACE("a stop during the lookup");
        StalledLookup resolver;
        std::stop_source stop;
        auto connect = std::async(std::launch::async, [&] {
            return ws_connect(*url, {}, kMaxServerMessage, stop.get_token(), resolver.lookup());
        });
        ASSERT_TRUE(resolver.wait_until_asked());
        const auto stopped_at = Steady::now();
        stop.request_stop();
        ASSERT_EQ(connect.wait_for(30s), std::future_status::ready);
        const auto result = connect.get();
        const auto waited = Steady::now() - stopped_at;
        EXPECT_LT(waited, 3s) << "the stop waited for the lookup";
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "connection cancelled");
    }
    {
        SCOPED_TRACE("a limit of two seconds");
        testsupport::ScopedEnv limit(kWsConnectLimitVariable, "2");
        StalledLookup resolver;
        const auto began = Steady::now();
        auto connect = std::async(std::launch::async,
                                  [&] { return ws_connect(*url, {}, kMaxServerMessage, {}, resolver.lookup()); });
        ASSERT_TRUE(resolver.wait_until_asked());
        ASSERT_EQ(connect.wait_for(30s), std::future_status::ready);
        const auto result = connect.get();
        const auto waited = Steady::now() - began;
        EXPECT_GE(waited, 1900ms);
        EXPECT_LT(waited, 6s) << "the limit waited for the lookup";
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "connect timed out after 2 s");
        EXPECT_EQ(asr_error_message(AsrError::connect(result.error().text)),
                  "语音服务连接失败：connect timed out after 2 s");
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
