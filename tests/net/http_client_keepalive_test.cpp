// A time-out on a connection kept from an earlier request is a time-out, never a failed connect: the request was
// sent, so no sender sends it again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "net/retrying_sender.hpp"
#include "support/fake_http_server.hpp"

namespace qm::net {
namespace {

using namespace std::chrono_literals;

// Keeps every connection open: the first request of a connection is answered at once (with its length, so that the
// client keeps the connection for its next request), every later one is read and never answered until the server
// goes. Counts the connections and the requests it took.
class KeptAliveServer {
public:
    KeptAliveServer() {
        fd_ = testsupport::listen_on_loopback(port_, 16);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // Every connection is shut first: a worker waiting in recv for a request on a connection the client keeps
    // (a resend went out on a new one and was answered) returns, and the test fails instead of hanging here.
    ~KeptAliveServer() {
        released_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (int c : connection_fds_) ::shutdown(c, SHUT_RDWR);
        for (auto& w : workers_) w.join();
        for (int c : connection_fds_) ::close(c);
    }
    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    std::vector<std::string> request_lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void accept_loop() {
        while (!released_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            ++connections_;
            std::lock_guard lock(mutex_);
            connection_fds_.push_back(c);  // closed by the server's end, after its worker is joined
            workers_.emplace_back([this, c] {
                serve(c);
                ::shutdown(c, SHUT_RDWR);
            });
        }
    }
    void serve(int c) {
        for (bool first = true;; first = false) {
            testsupport::RecordedRequest request;
            if (!read_request(c, request)) return;
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(request.request_line);
            }
            if (!first) break;
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
            if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
        }
        // The stalled request: held until the client gives up or the server goes (30 s at most, so that a client
        // without an end comes back and fails the test instead of hanging it).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!released_ && std::chrono::steady_clock::now() < until) {
            pollfd p{c, POLLRDHUP, 0};
            if (::poll(&p, 1, 10) > 0) return;  // the client gave up and closed
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> released_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::thread> workers_;
    std::vector<int> connection_fds_;  // under mutex_
    std::thread acceptor_;
};

std::shared_ptr<HttpClient> pooled_client() {
    HttpClientSettings settings;
    settings.direct = true;
    return std::make_shared<HttpClient>(settings);
}

TEST(HttpClientKeptAlive, AStalledRequestOnAKeptConnectionIsATimeOutAndIsSentOnce) {
    auto client = pooled_client();
    // Before the server: however the test ends, the server's end lets a request with no end go first.
    std::future<HttpResult> sent;
    KeptAliveServer server;
    HttpRequest first;
    first.url = server.base() + "/v1/client/bootstrap";
    ASSERT_TRUE(client->send(first).has_value());

    HttpRequest second;
    second.url = server.base() + "/v1/client/bootstrap";
    second.timeout = 1s;
    sent = std::async(std::launch::async, [client, second] { return client->send(second); });
    ASSERT_EQ(sent.wait_for(15s), std::future_status::ready) << "the request has no end";
    auto result = sent.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::Timeout) << result.error().text;
    EXPECT_TRUE(result.error().timed_out);
    EXPECT_FALSE(result.error().is_connect());
    EXPECT_TRUE(result.error().request_sent);
    EXPECT_TRUE(result.error().before_response);
    EXPECT_EQ(server.connections(), 1) << "the second request went on the first one's connection";
}

// The descriptors of this process whose peer is 127.0.0.1:`port` (the client's ends of its connections there).
std::vector<int> descriptors_connected_to(std::uint16_t port) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
        if (ntohs(peer.sin_port) == port && ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK) found.push_back(fd);
    }
    return found;
}

// A connection kept for the next request is not handed to a program started meanwhile (the restart after an
// update replaces this process and would keep it open for its whole life).
TEST(HttpClientKeptAlive, AKeptConnectionIsCloseOnExec) {
    KeptAliveServer server;
    auto client = pooled_client();  // gone first: its kept connection closes, and the server's reader with it
    HttpRequest first;
    first.url = server.base() + "/v1/client/bootstrap";
    ASSERT_TRUE(client->send(first).has_value());
    const auto kept = descriptors_connected_to(server.port());
    ASSERT_EQ(kept.size(), 1u) << "the connection is kept for the next request";
    const int flags = ::fcntl(kept.front(), F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

// The account senders: a GET and a POST that stall on the connection of an earlier request end after one attempt
// with the client's send error; a resend would have gone on a new connection, which this server answers at once.
TEST(HttpClientKeptAlive, TheAccountSendersDoNotResendAStalledRequest) {
    const SessionCredentials session{"tok-1", "device-1"};
    for (const bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "GET");
        SenderContext context;
        context.client = pooled_client();
        context.attempt_timeout = 1s;
        // Before the server: however the round ends, the server's end lets a sender with no end go first.
        std::future<Result<nlohmann::json>> stalled;
        KeptAliveServer server;
        const std::string base = server.base();
        ASSERT_TRUE(send_with_retry(base, session, "/v1/client/bootstrap", context).has_value());
        stalled = std::async(std::launch::async, [&session, &context, base, post] {
            return post ? send_json_with_retry(base, session, "/v1/devices/bind", nlohmann::json::object(), context)
                        : send_with_retry(base, session, "/v1/client/bootstrap", context);
        });
        ASSERT_EQ(stalled.wait_for(15s), std::future_status::ready) << "the sender has no end";
        auto result = stalled.get();
        EXPECT_FALSE(result.has_value()) << "the request was sent again and answered";
        EXPECT_EQ(server.request_lines().size(), 2u) << "the stalled request was sent again";
        EXPECT_EQ(server.connections(), 1);
    }
}

}  // namespace
}  // namespace qm::net
