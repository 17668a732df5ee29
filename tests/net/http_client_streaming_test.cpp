// The shared client's per-request options: body chunks as they arrive, the body cap, redirects on or off, a stop
// request, and a refused connection told apart from a connect time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <string_view>

#include "net/http_client.hpp"
#include "support/scripted_http_server.hpp"

namespace qm::net {
namespace {

using testsupport::RecordedRequest;
using testsupport::ScriptedConnection;
using testsupport::ScriptedHttpServer;

TEST(HttpClientOptions, ChunksCapRedirectsAndStop) {
    // The bytes of /stream the client has taken so far: the server sends each piece only after the client has taken
    // the one before, so that the pieces arrive as three reads however busy the machine is.
    std::atomic<std::size_t> taken{0};
    ScriptedHttpServer target(
        [](const RecordedRequest&, ScriptedConnection& c) { c.whole(200, "text/plain", "moved"); });
    ScriptedHttpServer server([&](const RecordedRequest& r, ScriptedConnection& c) {
        if (r.request_line.starts_with("GET /stream")) {
            c.head(200, "text/event-stream");
            std::size_t sent = 0;
            for (std::string_view piece : {"a", "bc", "def"}) {
                if (!c.write(piece)) return;
                sent += piece.size();
                // Up to 30 s for the client's read; a client that stopped (the cap) closes the connection first.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (taken < sent && !c.peer_closed() && std::chrono::steady_clock::now() < until &&
                       c.pause(std::chrono::milliseconds(1))) {
                }
                if (taken < sent) return;
            }
        } else if (r.request_line.starts_with("GET /error")) {
            c.whole(500, "text/plain", "whole error body");
        } else if (r.request_line.starts_with("GET /big")) {
            c.whole(200, "text/plain", std::string(2048, 'x'));
        } else if (r.request_line.starts_with("GET /redirect")) {
            c.write("HTTP/1.1 302 Found\r\nLocation: " + target.base() +
                    "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else {
            c.head(200, "text/plain");
            while (c.write(std::string(64, 'z')) && c.pause(std::chrono::milliseconds(5))) {
            }
        }
    });
    HttpClient client(std::nullopt);

    std::string streamed;
    HttpRequest stream;
    stream.url = server.base() + "/stream";
    stream.on_body_chunk = [&](std::string_view chunk) {
        streamed.append(chunk);
        taken = streamed.size();
        return true;
    };
    auto ok = client.send(stream);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(streamed, "abcdef");
    EXPECT_TRUE(ok->body.empty());

    HttpRequest error = stream;
    error.url = server.base() + "/error";
    streamed.clear();
    auto failed = client.send(error);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "whole error body") << "only 2xx bodies are streamed";
    EXPECT_TRUE(streamed.empty());

    HttpRequest big;
    big.url = server.base() + "/big";
    big.max_response_bytes = 1024;
    EXPECT_TRUE(client.send(big)->body_over_limit);
    big.max_response_bytes = 2048;
    EXPECT_FALSE(client.send(big)->body_over_limit) << "a body of exactly the cap passes";
    streamed.clear();
    taken = 0;
    HttpRequest capped_stream = stream;
    capped_stream.max_response_bytes = 4;
    EXPECT_TRUE(client.send(capped_stream)->body_over_limit) << "streamed chunks count too";
    EXPECT_EQ(streamed, "abc");

    HttpRequest redirect;
    redirect.url = server.base() + "/redirect";
    EXPECT_EQ(client.send(redirect)->body, "moved");
    redirect.follow_redirects = false;
    EXPECT_EQ(client.send(redirect)->status, 302);
    // A header that may hold a secret never goes to the address a redirect names; ordinary ones do not stop it.
    for (const auto& [name, follows] : std::vector<std::pair<std::string, bool>>{
             {"api-key", false}, {"X-Api-Key", false}, {"Cookie", false}, {"Accept", true}, {"Content-Type", true}}) {
        HttpRequest with_header;
        with_header.url = server.base() + "/redirect";
        with_header.header(name, "SECRET");
        EXPECT_EQ(client.send(with_header)->status, follows ? 200 : 302) << name;
    }

    std::stop_source stop;
    HttpRequest endless;
    endless.url = server.base() + "/endless";
    endless.stop = stop.get_token();
    int chunks = 0;
    endless.on_body_chunk = [&](std::string_view) {
        if (++chunks == 3) stop.request_stop();
        return true;
    };
    auto stopped = client.send(endless);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, HttpError::Kind::Aborted);
    EXPECT_FALSE(stopped.error().before_response);
}

TEST(HttpClientOptions, RefusedConnectIsNotATimeOut) {
    HttpClient client(std::nullopt);
    HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(testsupport::refused_port()) + "/";
    auto r = client.send(refused);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_refused_connect());
    EXPECT_FALSE(r.error().timed_out);
    EXPECT_TRUE(r.error().before_response);

    // Takes the request and says nothing until the client has given up (30 s at most).
    ScriptedHttpServer silent([](const RecordedRequest&, ScriptedConnection& c) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!c.peer_closed() && std::chrono::steady_clock::now() < until && c.pause(std::chrono::milliseconds(5))) {
        }
    });
    HttpRequest slow;
    slow.url = silent.base() + "/";
    slow.timeout = std::chrono::milliseconds(200);
    auto t = client.send(slow);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().timed_out);
    EXPECT_FALSE(t.error().is_refused_connect());
}

}  // namespace
}  // namespace qm::net
