#pragma once
// An HTTP/1.1 server on 127.0.0.1 for the language-model tests: each request is recorded and handed to a
// script that writes the answer itself, in as many pieces and with as many pauses as it likes (streams that split
// anywhere, that never end, or that are huge). One thread per connection; the server closes every connection
// after its answer.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"

namespace qm::testsupport {

class ScriptedConnection {
public:
    ScriptedConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // False once the peer has gone or the server is stopping.
    bool write(std::string_view bytes);
    // A head without a length: the body ends when the connection closes.
    bool head(int status, std::string_view content_type, std::string_view extra = {});
    bool whole(int status, std::string_view content_type, std::string_view body);
    // Sleeps in small steps; false when the server stops meanwhile.
    bool pause(std::chrono::milliseconds d);
    bool stopping() const { return stopping_; }
    // Whether the peer has closed its end (it sends nothing more after its request).
    bool peer_closed() const;

private:
    int fd_;
    const std::atomic<bool>& stopping_;
};

class ScriptedHttpServer {
public:
    using Script = std::function<void(const RecordedRequest&, ScriptedConnection&)>;

    explicit ScriptedHttpServer(Script script);
    ~ScriptedHttpServer();
    std::string base() const;
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;

private:
    void accept_loop();
    void serve(int c);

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
