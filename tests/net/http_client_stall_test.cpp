// No request of the shared client waits for ever: one without a limit of its own gets the client's stall limit,
// which a silent peer and a peer that trickles a few bytes a second both reach; a request with its own time limit
// keeps it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "net/http_client.hpp"
#include "support/scripted_http_server.hpp"

namespace qm::net {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::ScriptedConnection;
using testsupport::ScriptedHttpServer;
using Clock = std::chrono::steady_clock;

// Every script gives up after 20 s, so that a client without a stall limit still comes back (and fails the test).
constexpr auto kScriptEnd = 20s;

TEST(HttpClientStall, ARequestWithoutALimitOfItsOwnEndsAtTheClientsStallLimit) {
    struct Row {
        const char* name;
        std::function<void(ScriptedConnection&)> script;
    };
    const Row rows[] = {
        {"accepts and never answers", [](ScriptedConnection& c) { c.pause(kScriptEnd); }},
        {"head, then nothing",
         [](ScriptedConnection& c) {
             if (c.head(200, "application/json")) c.pause(kScriptEnd);
         }},
        {"head, then two bytes a second",
         [](ScriptedConnection& c) {
             if (!c.head(200, "application/json")) return;
             const auto until = Clock::now() + kScriptEnd;
             while (Clock::now() < until && c.write("[ ") && c.pause(1s)) {
             }
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpClientSettings settings;
        settings.default_stall_limit = 2s;
        HttpClient client(settings);
        // Before the server: however the row ends, the server's end lets a request with no end go first.
        std::future<HttpResult> sent;
        ScriptedHttpServer server([&](const RecordedRequest&, ScriptedConnection& c) { row.script(c); });
        HttpRequest request;
        request.url = server.base() + "/listing";
        const auto start = Clock::now();
        sent = std::async(std::launch::async, [&client, request] { return client.send(request); });
        ASSERT_EQ(sent.wait_for(15s), std::future_status::ready) << "the request has no end";
        const auto took = Clock::now() - start;
        auto result = sent.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, HttpError::Kind::Timeout) << result.error().text;
        EXPECT_TRUE(result.error().timed_out);
        EXPECT_GE(took, 1500ms);
    }
}

// A request with a time limit of its own is not cut by the default stall limit: a server that thinks longer than
// the stall limit before it answers is still heard.
TEST(HttpClientStall, ARequestWithItsOwnTimeLimitKeepsIt) {
    ScriptedHttpServer server([](const RecordedRequest&, ScriptedConnection& c) {
        if (c.pause(2s)) c.whole(200, "application/json", R"({"ok":true})");
    });
    HttpClientSettings settings;
    settings.default_stall_limit = 1s;
    HttpClient client(settings);
    HttpRequest request;
    request.url = server.base() + "/answer";
    request.timeout = 10s;
    auto result = client.send(request);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->body, R"({"ok":true})");
}

}  // namespace
}  // namespace qm::net
