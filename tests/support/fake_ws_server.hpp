#pragma once
// A WebSocket server on 127.0.0.1 for the streaming-recognizer tests, plain (ws) or over TLS (wss) with a
// certificate that openssl makes at test time. Each connection runs the test's script on a thread of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::testsupport {

struct WsMessage {
    bool binary = false;
    std::string data;
};

// The server's side of one connection, as the script sees it.
class WsPeer {
public:
    virtual ~WsPeer() = default;
    // The next message; none when the client closed or the connection failed.
    virtual std::optional<WsMessage> read() = 0;
    virtual void send_binary(const std::vector<std::uint8_t>& data) = 0;
    virtual void send_text(const std::string& text) = 0;
    virtual void close() = 0;
    // Ends the TCP connection without a WebSocket closing frame (a network that drops the connection).
    virtual void drop() = 0;
    // Waits until the server is being torn down (a server that stalls).
    virtual void stall() = 0;
    std::string target;
    std::map<std::string, std::string> headers;  // request headers, names in lower case
};

// A test certificate for 127.0.0.1 (made once per process) that the clients trust through SSL_CERT_FILE.
struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};
const TestCertificate& test_certificate();

class FakeWsServer {
public:
    using Script = std::function<void(WsPeer&)>;
    // With `refuse_status`, every upgrade is answered with that HTTP status instead.
    FakeWsServer(bool tls, Script script, std::optional<int> refuse_status = std::nullopt);
    ~FakeWsServer();
    FakeWsServer(const FakeWsServer&) = delete;
    FakeWsServer& operator=(const FakeWsServer&) = delete;

    std::string host_port() const;  // "127.0.0.1:port"
    int connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::testsupport
