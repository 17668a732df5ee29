#include "support/scripted_http_server.hpp"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace qm::testsupport {

bool ScriptedConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return !stopping_;
}

bool ScriptedConnection::head(int status, std::string_view content_type, std::string_view extra) {
    return write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type) + "\r\n" +
                 std::string(extra) + "Connection: close\r\n\r\n");
}

bool ScriptedConnection::whole(int status, std::string_view content_type, std::string_view body) {
    return write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type) +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                 std::string(body));
}

bool ScriptedConnection::peer_closed() const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool ScriptedConnection::pause(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !stopping_;
}

ScriptedHttpServer::ScriptedHttpServer(Script script) : script_(std::move(script)) {
    fd_ = listen_on_loopback(port_, 64);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
}

std::string ScriptedHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ScriptedHttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void ScriptedHttpServer::accept_loop() {
    while (!stopping_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, c] {
            serve(c);
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
        });
    }
}

void ScriptedHttpServer::serve(int c) {
    RecordedRequest req;
    if (!read_request(c, req)) return;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    ScriptedConnection connection(c, stopping_);
    script_(req, connection);
}

}  // namespace qm::testsupport
