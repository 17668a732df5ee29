#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the network tests: records every request and answers each with a
// canned response, or with what a handler decides for it (Connection: close). Requests are served one at a time;
// a handler may block to hold a request in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::testsupport {

struct RecordedRequest {
    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    std::string method() const { return request_line.substr(0, request_line.find(' ')); }
    // The request target (path and query).
    std::string target() const {
        auto first = request_line.find(' ');
        auto last = request_line.rfind(' ');
        return first == std::string::npos || last <= first ? std::string() : request_line.substr(first + 1, last - first - 1);
    }
    std::string header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return tolower(a) == tolower(b); }))
                return v;
        }
        return {};
    }
};

// A listening socket on 127.0.0.1; `port` 0 picks a free one, and holds the port listened on afterwards.
inline int listen_on_loopback(uint16_t& port, int backlog = 16) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Reads one request (head and a Content-Length body) from a connection; false when the peer went first.
inline bool read_request(int c, RecordedRequest& req) {
    std::string data;
    char buf[8192];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    std::size_t pos = head.find("\r\n");
    req.request_line = head.substr(0, pos);
    while (pos != std::string::npos) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = next;
    }
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

struct CannedResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

class FakeHttpServer {
public:
    using Handler = std::function<CannedResponse(const RecordedRequest&)>;

    FakeHttpServer(int status, std::string body, uint16_t port = 0)
        : FakeHttpServer([status, body = std::move(body)](const RecordedRequest&) { return CannedResponse{status, body}; },
                         port) {}
    // Answers each request with handler(request); `port` 0 picks a free one.
    explicit FakeHttpServer(Handler handler, uint16_t port = 0) : handler_(std::move(handler)), port_(port) {
        fd_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeHttpServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        RecordedRequest req;
        if (!read_request(c, req)) return;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        CannedResponse canned = handler_(req);
        std::string response = "HTTP/1.1 " + std::to_string(canned.status) +
                               " X\r\nContent-Type: " + canned.content_type + "\r\n" +
                               "Content-Length: " + std::to_string(canned.body.size()) +
                               "\r\nConnection: close\r\n\r\n" + canned.body;
        ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
    }

    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

// A loopback port on which nobody listens (bound, then released).
inline uint16_t refused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace qm::testsupport
