#pragma once
// An HTTP/1.1 server on 127.0.0.1 for the language-model tests: each request is recorded and handed to a
// script that writes the answer itself, in as many pieces and with as many pauses as it likes (streams that split
// anywhere, that never end, or that are huge). One thread per connection; the server closes every connection
// after its answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"

namespace qm::testsupport {

class ScriptedConnection {
public:
    ScriptedConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // False once the peer has gone or the server is stopping.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return !stopping_;
    }
    // A head without a length: the body ends when the connection closes.
    bool head(int status, std::string_view content_type, std::string_view extra = {}) {
        return write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type) +
                     "\r\n" + std::string(extra) + "Connection: close\r\n\r\n");
    }
    bool whole(int status, std::string_view content_type, std::string_view body) {
        return write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                     std::string(body));
    }
    // Sleeps in small steps; false when the server stops meanwhile.
    bool pause(std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            if (stopping_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return !stopping_;
    }
    bool stopping() const { return stopping_; }

private:
    int fd_;
    const std::atomic<bool>& stopping_;
};

class ScriptedHttpServer {
public:
    using Script = std::function<void(const RecordedRequest&, ScriptedConnection&)>;

    explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
        fd_ = listen_on_loopback(port_, 64);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedHttpServer() {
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
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

private:
    void accept_loop() {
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
    void serve(int c) {
        RecordedRequest req;
        if (!read_request(c, req)) return;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        ScriptedConnection connection(c, stopping_);
        script_(req, connection);
    }

    Script script_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace qm::testsupport
