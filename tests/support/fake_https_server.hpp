#pragma once
// A small HTTPS/1.1 server on 127.0.0.1 with the test certificate of fake_ws_server.hpp (trusted through
// SSL_CERT_FILE). Each request is answered by the test's handler, one connection at a time (Connection: close).
// A reply can be cut short (the head promises more body than is sent) or held back.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::testsupport {

struct HttpsReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::size_t cut_after = std::string::npos;  // send only this many body bytes, then close
    std::chrono::milliseconds delay{0};         // wait this long before answering
};

class FakeHttpsServer {
public:
    using Handler = std::function<HttpsReply(const std::string& target)>;
    explicit FakeHttpsServer(Handler handler);
    ~FakeHttpsServer();
    FakeHttpsServer(const FakeHttpsServer&) = delete;
    FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

    std::string host_port() const;  // "127.0.0.1:<port>"
    std::vector<std::string> targets() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::testsupport
