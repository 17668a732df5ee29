#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the network tests: records every request and answers each with a
// canned response, or with what a handler decides for it (Connection: close). Requests are served one at a time;
// a handler may block to hold a request in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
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

}  // namespace qm::testsupport
