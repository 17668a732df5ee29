// The page bridge under hostile and heavy use: deep frames, frames that cannot be carried out, idle sockets that
// try to lock the pages out, a page that stops reading, answers larger than what may wait for a page, and a stop
// with every kind of connection open.
#include <gtest/gtest.h>

#include <utility>  // before asio on g++ 12

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "logging/logger.hpp"
#include "support/answer_gate.hpp"
#include "support/bridge_client.hpp"
#include "support/eventually.hpp"
#include "framework/bridge_server.hpp"

using namespace qm::framework;
using qm::testsupport::BridgeClient;
using qm::testsupport::page_call_frame;
using qm::testsupport::RawPage;

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

class HostileBridge : public ::testing::Test {
protected:
    void start(BridgeLimits limits = {}) {
        BridgeServer::Callbacks callbacks;
        callbacks.label_for_token = [](std::string_view token) -> std::optional<std::string> {
            if (token == "main-token") return std::string("main");
            return std::nullopt;
        };
        callbacks.on_invoke = [this](PageCall call) {
            const std::string& command = call.command;
            const nlohmann::json& args = call.args;
            auto& reply = call.reply;
            ++handed_over;
            if (command == "echo") return reply(true, args.dump());
            if (command == "big") {
                // A JSON string of `bytes` bytes of `fill`, built once the gate lets the call start.
                call.ticket.admit({}, [this, reply, bytes = args["bytes"].get<std::size_t>(),
                                       fill = args["fill"].get<std::string>().at(0)] {
                    std::string text(bytes + 2, fill);
                    text.front() = text.back() = '"';
                    big_calls++;
                    reply(true, std::move(text));
                });
                return;
            }
            if (command == "held") {
                // As the program does, the call goes through the gate, which refuses it when too many of the
                // page's calls wait.
                call.ticket.admit({}, [this, reply] {
                    std::lock_guard lock(held_mutex);
                    held.push_back(reply);
                    held_calls++;
                });
                return;
            }
            if (command == "slow_to_take" && on_slow_call) return on_slow_call(std::move(call));
            reply(false, "Command " + command + " not found (" + call.label + ")");
        };
        auto started = BridgeServer::start(0, {}, std::move(callbacks), limits);
        ASSERT_TRUE(started) << started.error().full_text();
        server = std::move(*started);
    }

    // Limits under which a few large frames pass what may wait for a page.
    static BridgeLimits small_queue() {
        BridgeLimits limits;
        limits.max_queued_bytes = 256 * 1024;
        return limits;
    }

    std::unique_ptr<BridgeClient> page() { return BridgeClient::connect(server->port(), "main-token"); }

    // Waits until the number of page sessions is `n`.
    bool sessions_become(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (server->session_count() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return server->session_count() == n;
    }

    std::size_t held_count() {
        std::lock_guard lock(held_mutex);
        return held.size();
    }

    std::unique_ptr<BridgeServer> server;
    std::atomic<int> big_calls{0};
    std::mutex held_mutex;
    std::vector<std::function<void(bool, std::string)>> held;  // answers the test gives later
    std::atomic<int> held_calls{0};                            // "held" calls the gate has let start
    std::atomic<int> handed_over{0};                           // calls the bridge has handed over
    std::function<void(PageCall)> on_slow_call;                // what a test does with "slow_to_take"
    qm::testsupport::AnswerGate slow_hold;                     // where on_slow_call may wait
    std::atomic<int> slow_calls{0}, slow_done{0};

    // A handler still holding a call lets go, and is done, before the server and the fixture go.
    void TearDown() override {
        slow_hold.release();
        qm::testsupport::eventually([&] { return slow_done == slow_calls; });
        server.reset();
    }
};

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST_F(HostileBridge, DeeplyNestedArgumentsAreRefusedWithAnAnswerAndTheSessionGoesOn) {
    start();
    auto client = page();
    ASSERT_TRUE(client);
    // About 200 KB: 100,000 levels in the arguments, and in an event payload handed to a framework call.
    client->send_text(R"({"type":"invoke","id":1,"cmd":"echo","args":{"deep":)" + nested(100000) + "}}");
    client->send_text(R"({"type":"invoke","id":2,"cmd":"plugin:event|emit","args":{"event":"x","payload":)" +
                      nested(100000) + "}}");
    for (uint64_t id : {1u, 2u}) {
        auto answer = client->response_to(id);
        ASSERT_TRUE(answer) << id;
        EXPECT_EQ((*answer)["ok"], false);
        EXPECT_EQ((*answer)["error"], "invalid frame: nested deeper than 128 levels");
    }
    // Nesting up to the limit is carried as it is (the frame and its args are the first two of the 128 levels);
    // one more level is refused.
    auto at_limit = client->call("echo", nlohmann::json::parse(R"({"deep":)" + nested(126) + "}"));
    ASSERT_TRUE(at_limit);
    EXPECT_EQ((*at_limit)["ok"], true);
    EXPECT_EQ((*at_limit)["result"]["deep"].dump(), nested(126));
    auto past_limit = client->call("echo", nlohmann::json::parse(R"({"deep":)" + nested(127) + "}"));
    ASSERT_TRUE(past_limit);
    EXPECT_EQ((*past_limit)["ok"], false);
    // Brackets inside strings are text, not nesting.
    auto in_text = client->call("echo", {{"text", std::string(5000, '[')}});
    ASSERT_TRUE(in_text);
    EXPECT_EQ((*in_text)["ok"], true);
}

TEST_F(HostileBridge, EveryFrameWithAUsableIdIsAnsweredAndTheOthersCloseTheSession) {
    start();
    struct Case {
        const char* frame;
        const char* id;  // the id the answer carries back
        const char* error;
    };
    const Case answered[] = {
        {R"({"type":"invoke","id":"a7","cmd":"echo"})", R"("a7")", "invalid frame: the id must be an unsigned integer"},
        {R"({"type":"invoke","id":-3,"cmd":"echo"})", "-3", "invalid frame: the id must be an unsigned integer"},
        {R"({"type":"invoke","id":1.5,"cmd":"echo"})", "1.5", "invalid frame: the id must be an unsigned integer"},
        {R"({"type":"invoke","id":4,"cmd":5})", "4", "invalid frame: cmd must be a command name"},
        {R"({"type":"invoke","id":5})", "5", "invalid frame: cmd must be a command name"},
        {R"({"type":"listen","id":6,"cmd":"echo"})", "6", "invalid frame: the type must be \"invoke\""},
        {R"({"id":8,"cmd":"echo"})", "8", "invalid frame: the type must be \"invoke\""},
        {R"({"type":"invoke","id":9,"cmd":"echo","args":[1,2]})", "9",
         "invalid args: the arguments must be a JSON object"},
    };
    auto client = page();
    ASSERT_TRUE(client);
    for (const auto& c : answered) {
        client->send_text(c.frame);
        auto answer = client->next_frame();
        ASSERT_TRUE(answer) << c.frame;
        EXPECT_EQ((*answer)["type"], "response") << c.frame;
        EXPECT_EQ((*answer)["id"].dump(), c.id) << c.frame;
        EXPECT_EQ((*answer)["ok"], false) << c.frame;
        EXPECT_EQ((*answer)["error"], c.error) << c.frame;
    }
    auto still = client->call("echo", {{"n", 1}});
    ASSERT_TRUE(still);
    EXPECT_EQ((*still)["ok"], true);

    const char* unanswerable[] = {
        "not json", R"({"type":"invoke","cmd":"echo"})", R"({"type":"invoke","id":null,"cmd":"echo"})",
        R"({"type":"invoke","id":[1],"cmd":"echo"})", R"([{"type":"invoke","id":1,"cmd":"echo"}])", "17",
        R"({"type":"invoke","id":1,"cmd":"echo")",
    };
    for (const char* frame : unanswerable) {
        auto c = page();
        ASSERT_TRUE(c);
        c->send_text(frame);
        EXPECT_TRUE(c->closed_by_server()) << frame;
    }
    EXPECT_TRUE(sessions_become(1));
}

// A raw connection that never sends a byte.
struct IdleSockets {
    net::io_context ioc;
    std::vector<tcp::socket> sockets;
    void open(uint16_t port, int n) {
        for (int i = 0; i < n; ++i) {
            tcp::socket s(ioc);
            s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
            sockets.push_back(std::move(s));
        }
    }
};

// The server takes connections in the order they were made: a page that connects after the idle sockets is taken
// on only after all of them, so its session shows that the server has seen them all.
TEST_F(HostileBridge, IdleSocketsWithoutATokenCannotKeepThePagesOut) {
    start();  // the shipped limits
    IdleSockets idle;
    idle.open(server->port(), 70);
    auto client = page();
    ASSERT_TRUE(client) << "a page could not connect while idle sockets were open";
    auto answer = client->call("echo", {{"ok", true}});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true);
    // More idle sockets push neither the open page session out nor a page that comes after them.
    idle.open(server->port(), 70);
    auto later = page();
    ASSERT_TRUE(later) << "a second page could not connect behind more idle sockets";
    for (auto* p : {client.get(), later.get()}) {
        auto again = p->call("echo", {{"ok", true}});
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)["ok"], true);
    }
    EXPECT_EQ(server->session_count(), 2u);
}

TEST_F(HostileBridge, AConnectionMustSendItsRequestWithinTheDeadline) {
    BridgeLimits limits;
    limits.request_timeout = std::chrono::milliseconds(200);
    start(limits);
    IdleSockets idle;
    idle.open(server->port(), 1);
    auto& s = idle.sockets.front();
    // A request line without its headers, then silence: the server closes the connection.
    net::write(s, net::buffer(std::string("GET /index.html HTTP/1.1\r\n")));
    timeval limit{10, 0};  // a read that hangs fails after 10 s instead of blocking the suite
    ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    auto began = std::chrono::steady_clock::now();
    char byte;
    boost::system::error_code ec;
    net::read(s, net::buffer(&byte, 1), ec);
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
    EXPECT_LT(waited, std::chrono::seconds(5));
    // A page session is not bound by that deadline.
    auto client = page();
    ASSERT_TRUE(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto answer = client->call("echo");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true);
}

TEST_F(HostileBridge, APageThatStopsReadingIsClosedInsteadOfCollectingEvents) {
    // A page that never reads, and one that first asks for 16 MB of answers and then reads nothing: the answers
    // are owed to it, its events are not.
    for (int calls : {0, 4}) {
        SCOPED_TRACE(calls);
        BridgeLimits limits = small_queue();
        limits.stall_timeout = std::chrono::milliseconds(500);
        server.reset();
        big_calls = 0;
        start(limits);
        auto reader = page();
        auto sleeper = page();
        ASSERT_TRUE(reader && sleeper);
        ASSERT_TRUE(sessions_become(2));
        for (int i = 0; i < calls; ++i) sleeper->send_invoke("big", {{"bytes", 4 * 1024 * 1024}, {"fill", "s"}});
        ASSERT_TRUE(qm::testsupport::eventually([&] { return big_calls >= std::min(calls, 1); },
                                                std::chrono::seconds(20)));
        const std::string payload = nlohmann::json(std::string(16 * 1024, 'e')).dump();
        // 48 MB of events, far more than the socket buffers hold; the reading page takes each one as it comes, the
        // other never reads and falls behind.
        int seen = 0;
        for (int i = 0; i < 3000; ++i) {
            server->send_event(std::nullopt, "flood", payload);
            auto frame = reader->next_frame();
            if (!frame) break;
            if ((*frame)["event"] == "flood") ++seen;
        }
        EXPECT_EQ(seen, 3000);
        EXPECT_TRUE(sessions_become(1)) << "the page that stopped reading still has a session";
        EXPECT_TRUE(sleeper->closed_by_server(10000));
        auto answer = reader->call("echo");
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["ok"], true);
    }
}

TEST_F(HostileBridge, APageThatReadsTakesABurstOfEventsLargerThanWhatMayWait) {
    BridgeLimits limits;
    limits.max_queued_bytes = 1024 * 1024;  // the burst passes this, and stays under the ceiling of events
    start(limits);
    auto client = page();
    ASSERT_TRUE(client);
    ASSERT_TRUE(sessions_become(1));
    // 4 MB of events handed over at once, as a poll of the chat-message reader does with long messages.
    const std::string payload = nlohmann::json(std::string(64 * 1024, 'e')).dump();
    for (int i = 0; i < 64; ++i) server->send_event(std::nullopt, "burst", payload);
    for (int i = 0; i < 64; ++i) {
        auto frame = client->next_frame(30000);
        ASSERT_TRUE(frame) << "the reading page was closed after " << i << " events";
        EXPECT_EQ((*frame)["event"], "burst");
    }
    EXPECT_EQ(server->session_count(), 1u);
}

TEST_F(HostileBridge, AnswersLargerThanWhatMayWaitReachTheirPageWholeBetweenEvents) {
    start(small_queue());
    auto client = page();
    ASSERT_TRUE(client);
    // Three answers of 4 MB asked for at once, with events sent while they are on their way: each answer waits
    // behind another frame for a while.
    const std::size_t size = 4 * 1024 * 1024;
    std::vector<uint64_t> ids;
    for (int i = 0; i < 3; ++i) {
        const std::string fill(1, static_cast<char>('a' + i));
        ids.push_back(client->send_invoke("big", {{"bytes", size}, {"fill", fill}}));
        server->send_event(std::nullopt, "tick", std::to_string(i));
    }
    for (int i = 0; i < 3; ++i) {
        auto answer = client->response_to(ids[i], 60000);
        ASSERT_TRUE(answer) << "answer " << i << " never came";
        EXPECT_EQ((*answer)["ok"], true);
        const auto& text = (*answer)["result"].get_ref<const std::string&>();
        EXPECT_EQ(text.size(), size);
        EXPECT_EQ(text.find_first_not_of(static_cast<char>('a' + i)), std::string::npos);
    }
    for (int i = 0; i < 3; ++i) {
        auto event = client->next_frame();
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["event"], "tick");
        EXPECT_EQ((*event)["payload"], i);
    }
    EXPECT_EQ(server->session_count(), 1u);
    auto still = client->call("echo", {{"n", 1}});
    ASSERT_TRUE(still);
    EXPECT_EQ((*still)["ok"], true);
}

TEST_F(HostileBridge, APageThatCallsWithoutReadingGetsEveryAnswerOnceItReads) {
    start(small_queue());
    auto client = page();
    ASSERT_TRUE(client);
    // Twenty calls of 1 MB answers sent before reading any: the answers pass the limit many times over, the
    // calls after them wait until the page reads, and none is lost.
    std::vector<uint64_t> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(client->send_invoke("big", {{"bytes", 1024 * 1024}, {"fill", "z"}}));
    ASSERT_TRUE(qm::testsupport::eventually([&] { return big_calls >= 2; }, std::chrono::seconds(20)));
    for (auto id : ids) {
        auto answer = client->response_to(id, 60000);
        ASSERT_TRUE(answer) << "call " << id << " was not answered";
        EXPECT_EQ((*answer)["result"].get_ref<const std::string&>().size(), 1024u * 1024u);
    }
    EXPECT_EQ(big_calls, 20);
    EXPECT_EQ(server->session_count(), 1u);
}

TEST_F(HostileBridge, ABurstOfLargeCallsFromAPageThatNeverReadsIsHeldBackAndThePageClosedAfterTheGrace) {
    BridgeLimits limits = small_queue();
    limits.stall_timeout = std::chrono::milliseconds(1000);
    limits.calls.max_waiting_calls = 8;
    start(limits);
    auto reader = page();
    RawPage sleeper(server->port(), "main-token");
    ASSERT_TRUE(reader && sleeper.upgraded());
    ASSERT_TRUE(sessions_become(2));
    // Forty calls in one write, as the program's commands that build a large answer on another thread get them;
    // the page reads nothing. Every call is read, but only the eight that may wait at once are taken on.
    std::string burst;
    for (uint64_t id = 1; id <= 40; ++id) burst += page_call_frame(id, "held");
    sleeper.send(burst);
    ASSERT_TRUE(qm::testsupport::eventually([&] { return handed_over == 40; }, std::chrono::seconds(20)));
    EXPECT_EQ(held_calls, 8) << "the bridge took on more calls than may wait";
    // Their answers, 6 MB each (more than the system's socket buffers take), all come at once, well within the
    // grace; nothing comes for the page afterwards, so only the session's own timer can close it.
    {
        std::vector<std::function<void(bool, std::string)>> due;
        {
            std::lock_guard lock(held_mutex);
            due.swap(held);
        }
        // Made before any is given, so that giving them takes no time.
        std::vector<std::string> answers(due.size(), nlohmann::json(std::string(6 * 1024 * 1024, 'h')).dump());
        for (std::size_t i = 0; i < due.size(); ++i) due[i](true, std::move(answers[i]));
    }
    EXPECT_TRUE(sessions_become(1)) << "the page that takes nothing still has a session";
    auto answer = reader->call("echo");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true);
}

// A page that takes a little now and then, far under the floor, while its events pile up: it counts as not
// reading, and its session is closed after the grace instead of collecting events without bound.
TEST_F(HostileBridge, APageThatReadsSlowerThanTheFloorIsClosed) {
    BridgeLimits limits;
    limits.max_queued_bytes = 5 * 512 * 1024;  // the events below pass this, and stay under the ceiling of events
    limits.stall_timeout = std::chrono::milliseconds(1000);
    limits.min_read_rate = 1024 * 1024;  // a page must take 1 MB a second while its frames pile up
    start(limits);
    RawPage trickler(server->port(), "main-token", 16 * 1024);
    ASSERT_TRUE(trickler.upgraded());
    ASSERT_TRUE(sessions_become(1));
    // 16 MB of events, more than the system's socket buffers take and far past what may wait; the page takes 4 KB
    // every 100 ms (about 40 KB a second).
    const std::string payload = nlohmann::json(std::string(16 * 1024, 'e')).dump();
    for (int i = 0; i < 1024; ++i) server->send_event(std::nullopt, "flood", payload);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool reading = true;
    while (server->session_count() != 0 && std::chrono::steady_clock::now() < until && reading) {
        reading = trickler.take(4 * 1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Looked at while the page still reads: a page that stops reading is closed anyway.
    EXPECT_EQ(server->session_count(), 0u) << "the page that reads a trickle kept its session";
    EXPECT_LT(trickler.messages.size(), 1024u);
}

// A page that reads 20 bytes a second, above the floor, while a stream of events comes for it: it counts as reading,
// but its events cannot pile up without end; past the ceiling (eight times what may wait) its session is closed.
TEST_F(HostileBridge, APageThatReadsALittleIsClosedOnceItsEventsPassTheCeiling) {
    BridgeLimits limits;
    limits.max_queued_bytes = 64 * 1024;  // a ceiling of 512 KB of events
    // The page's reading is first measured after a minute (its two bytes at a time free too little of its socket's
    // buffer for the program to see it read before then): only the ceiling can close it sooner.
    limits.stall_timeout = std::chrono::seconds(60);
    qm::log::Capture log;
    start(limits);
    RawPage trickler(server->port(), "main-token", 16 * 1024);
    ASSERT_TRUE(trickler.upgraded());
    ASSERT_TRUE(sessions_become(1));
    const std::string payload = nlohmann::json(std::string(16 * 1024, 'e')).dump();
    // Up to 48 MB of events, sixteen every tenth of a second, while the page takes two bytes each time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int sent = 0;
    while (server->session_count() != 0 && std::chrono::steady_clock::now() < until && sent < 3000) {
        for (int i = 0; i < 16; ++i, ++sent) server->send_event(std::nullopt, "flood", payload);
        if (!trickler.take(2)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(sessions_become(0, std::chrono::seconds(5))) << "the page kept its session after " << sent
                                                              << " events";
    EXPECT_TRUE(log.contains("past the ceiling"));
}

// A call with 1 MB of arguments is read and handed over off the bridge's thread: whatever its reading and its
// handling take, another page's call is read and answered meanwhile. The page's own next call waits behind it, so
// that its calls keep their order.
TEST_F(HostileBridge, APagesLargeCallHoldsUpNoOtherPage) {
    slow_hold.stall();
    on_slow_call = [this](PageCall call) {
        ++slow_calls;
        slow_hold.wait(std::chrono::seconds(30));  // stands for a handler that takes long over the arguments
        call.reply(true, nlohmann::json(call.args["text"].get<std::string>().size()).dump());
        ++slow_done;
    };
    start();
    auto large = page();
    auto other = page();
    ASSERT_TRUE(large && other);
    const uint64_t big = large->send_invoke("slow_to_take", {{"text", std::string(1000 * 1000, 'x')}});
    const uint64_t after = large->send_invoke("echo", {{"n", 2}});
    ASSERT_TRUE(qm::testsupport::eventually([&] { return slow_calls == 1; }));
    auto quick = other->call("echo", {{"n", 1}}, 10000);
    ASSERT_TRUE(quick) << "the other page's call waited for the large one";
    EXPECT_EQ((*quick)["result"]["n"], 1);
    slow_hold.release();
    auto first = large->next_frame(30000);
    auto second = large->next_frame(30000);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["id"], big);
    EXPECT_EQ((*first)["result"], 1000 * 1000);
    EXPECT_EQ((*second)["id"], after);
}

TEST_F(HostileBridge, APageThatTakesItsAnswersSlowlyGetsEveryOneWhole) {
    BridgeLimits limits = small_queue();
    limits.stall_timeout = std::chrono::milliseconds(300);
    start(limits);
    // Eight answers of 2 MB asked for in one write, taken 64 KB at a time with pauses: each answer takes longer
    // to reach the page than the grace, but the page takes something all along.
    RawPage slow(server->port(), "main-token", 64 * 1024);
    ASSERT_TRUE(slow.upgraded());
    const std::size_t size = 2 * 1024 * 1024;
    std::string burst;
    for (uint64_t id = 1; id <= 8; ++id)
        burst += page_call_frame(id, "big", {{"bytes", size}, {"fill", std::string(1, static_cast<char>('a' + id))}});
    slow.send(burst);
    while (slow.messages.size() < 8) {
        ASSERT_TRUE(slow.take(64 * 1024)) << "the slow page was closed after " << slow.messages.size() << " answers";
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    for (uint64_t id = 1; id <= 8; ++id) {
        auto answer = nlohmann::json::parse(slow.messages[id - 1], nullptr, false);
        ASSERT_EQ(answer["id"], id);
        ASSERT_EQ(answer["ok"], true);
        const auto& text = answer["result"].get_ref<const std::string&>();
        EXPECT_EQ(text.size(), size);
        EXPECT_EQ(text.find_first_not_of(static_cast<char>('a' + id)), std::string::npos);
    }
    EXPECT_EQ(server->session_count(), 1u);
}

TEST_F(HostileBridge, StoppingWithEveryKindOfConnectionOpenEndsThemAll) {
    start();
    // A page that reads, a page whose 32 MB answer is stuck in the middle of its write, a page whose call is
    // answered only after the stop, a connection halfway through its request and one that sent nothing; and
    // events sent from another thread all along.
    auto reading = page();
    auto stuck = page();
    auto waiting = page();
    ASSERT_TRUE(reading && stuck && waiting);
    ASSERT_TRUE(reading->call("echo"));
    stuck->send_invoke("big", {{"bytes", 32 * 1024 * 1024}, {"fill", "b"}});
    waiting->send_invoke("held");
    IdleSockets raw;
    raw.open(server->port(), 2);
    net::write(raw.sockets[0], net::buffer(std::string("GET /ipc?token=main-token HTTP/1.1\r\nHost: 127.0.0.1")));
    ASSERT_TRUE(sessions_become(3));
    ASSERT_TRUE(qm::testsupport::eventually([&] { return big_calls == 1 && held_count() == 1; }));

    std::atomic<bool> emitting{true};
    std::thread emitter([&] {
        for (int i = 0; emitting; ++i) server->send_event(std::nullopt, "tick", std::to_string(i));
    });
    server->stop();
    EXPECT_EQ(server->session_count(), 0u);
    emitting = false;
    emitter.join();

    for (auto* client : {reading.get(), stuck.get(), waiting.get()}) EXPECT_TRUE(client->closed_by_server());
    for (auto& s : raw.sockets) {
        timeval limit{10, 0};
        ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
        char byte;
        boost::system::error_code ec;
        net::read(s, net::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
    }
    // The answer that comes after the stop goes nowhere; the server then goes away with its last work.
    {
        std::lock_guard lock(held_mutex);
        held.front()(true, "\"late\"");
        held.clear();
    }
    server->send_event(std::nullopt, "tick", "0");
    server.reset();
}

}  // namespace
