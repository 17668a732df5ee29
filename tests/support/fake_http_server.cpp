#include "support/fake_http_server.hpp"

#include <poll.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace qm::testsupport {

std::string RecordedRequest::method() const { return request_line.substr(0, request_line.find(' ')); }

std::string RecordedRequest::target() const {
    auto first = request_line.find(' ');
    auto last = request_line.rfind(' ');
    return first == std::string::npos || last <= first ? std::string()
                                                       : request_line.substr(first + 1, last - first - 1);
}

std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return tolower(a) == tolower(b); }))
            return v;
    }
    return {};
}

int listen_on_loopback(uint16_t& port, int backlog) {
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

bool read_request(int c, RecordedRequest& req) {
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

FakeHttpServer::FakeHttpServer(int status, std::string body, uint16_t port)
    : FakeHttpServer([status, body = std::move(body)](const RecordedRequest&) { return CannedResponse{status, body}; },
                     port) {}

FakeHttpServer::FakeHttpServer(Handler handler, uint16_t port) : handler_(std::move(handler)), port_(port) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
}

std::string FakeHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeHttpServer::serve() {
    while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        handle(c);
        ::close(c);
    }
}

void FakeHttpServer::handle(int c) {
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

uint16_t refused_port() {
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

SilentPeer::SilentPeer() {
    fd_ = listen_on_loopback(port_);
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
}

SilentPeer::SilentPeer(const std::filesystem::path& unix_socket) : unix_socket_(unix_socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unix_socket_.c_str());
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(fd_, 16);
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
}

SilentPeer::~SilentPeer() {
    release();
    for (int& fd : wake_)
        if (fd >= 0) ::close(fd);
}

std::string SilentPeer::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

std::string SilentPeer::base() const { return "http://" + host_port(); }

bool SilentPeer::wait_for_talking(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return talking_ >= n; });
}

std::size_t SilentPeer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool SilentPeer::wait_for_closed(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return closed_ >= n; });
}

std::size_t SilentPeer::talking() const {
    std::lock_guard lock(mutex_);
    return talking_;
}

void SilentPeer::release() {
    if (wake_[1] >= 0) {
        const char one = 1;
        (void)!::write(wake_[1], &one, 1);
    }
    if (thread_.joinable()) thread_.join();
}

void SilentPeer::serve() {
    std::vector<int> open;
    std::vector<int> heard;  // the open connections that sent something
    for (;;) {
        std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        for (int c : open) watched.push_back({c, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) continue;
        if (watched[0].revents) break;
        if (watched[1].revents & POLLIN) {
            if (const int c = ::accept(fd_, nullptr, nullptr); c >= 0) {
                open.push_back(c);
                std::lock_guard lock(mutex_);
                ++connections_;
            }
        }
        for (std::size_t i = 2; i < watched.size(); ++i) {
            if (!watched[i].revents) continue;
            char buf[4096];
            const ssize_t n = ::recv(watched[i].fd, buf, sizeof buf, 0);
            const int fd = watched[i].fd;
            if (n <= 0) {
                {
                    std::lock_guard lock(mutex_);
                    ++closed_;
                }
                arrived_.notify_all();
                ::close(fd);
                open.erase(std::find(open.begin(), open.end(), fd));
                if (auto at = std::find(heard.begin(), heard.end(), fd); at != heard.end()) heard.erase(at);
                continue;
            }
            if (std::find(heard.begin(), heard.end(), fd) != heard.end()) continue;
            heard.push_back(fd);
            {
                std::lock_guard lock(mutex_);
                ++talking_;
            }
            arrived_.notify_all();
        }
    }
    for (int c : open) ::close(c);
    ::close(fd_);
    if (!unix_socket_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(unix_socket_, ignored);
    }
}

}  // namespace qm::testsupport
