#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the network tests: records every request and answers each with a
// canned response, or with what a handler decides for it (Connection: close). Requests are served one at a time;
// a handler may block to hold a request in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qm::testsupport {

struct RecordedRequest {
    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    std::string method() const;
    // The request target (path and query).
    std::string target() const;
    // The value of the first header of that name (in any case), or "".
    std::string header(std::string_view name) const;
};

// A listening socket on 127.0.0.1; `port` 0 picks a free one, and holds the port listened on afterwards.
int listen_on_loopback(uint16_t& port, int backlog = 16);

// Reads one request (head and a Content-Length body) from a connection; false when the peer went first.
bool read_request(int c, RecordedRequest& req);

struct CannedResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

class FakeHttpServer {
public:
    using Handler = std::function<CannedResponse(const RecordedRequest&)>;

    FakeHttpServer(int status, std::string body, uint16_t port = 0);
    // Answers each request with handler(request); `port` 0 picks a free one.
    explicit FakeHttpServer(Handler handler, uint16_t port = 0);
    ~FakeHttpServer();
    std::string base() const;
    std::vector<RecordedRequest> requests() const;

private:
    void serve();
    void handle(int c);

    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

// A loopback port on which nobody listens (bound, then released).
uint16_t refused_port();

// A host on 127.0.0.1 that takes every TCP connection and reads what comes, but never sends a byte: a TLS
// handshake or a request sent to it stays unanswered. The connections stay open until release() or the end of
// the peer, which closes them, so that a client stalled on it always gets its end.
class SilentPeer {
public:
    SilentPeer();
    // The same on a Unix socket at `unix_socket` (a sound server that never answers); the socket file is removed
    // once the peer has let go.
    explicit SilentPeer(const std::filesystem::path& unix_socket);
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    uint16_t port() const { return port_; }
    std::string host_port() const;  // "127.0.0.1:<port>"
    std::string base() const;       // "http://127.0.0.1:<port>"
    // Waits until `n` connections have sent something (a ClientHello, a request head); false when `limit` passed
    // first.
    bool wait_for_talking(std::size_t n, std::chrono::milliseconds limit) const;
    // The connections taken so far, and those of them that sent something.
    std::size_t connections() const;
    std::size_t talking() const;
    // Waits until `n` connections have been closed by the client; false when `limit` passed first.
    bool wait_for_closed(std::size_t n, std::chrono::milliseconds limit) const;
    // Closes every connection and stops taking new ones; returns once they are closed.
    void release();

private:
    void serve();

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::filesystem::path unix_socket_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::size_t connections_ = 0;  // under mutex_
    std::size_t talking_ = 0;      // under mutex_
    std::size_t closed_ = 0;       // under mutex_: closed by the client
    std::thread thread_;
};

}  // namespace qm::testsupport
