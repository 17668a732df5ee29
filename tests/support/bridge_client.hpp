#pragma once
// A small blocking client of the page bridge for tests: HTTP requests and one WebSocket session, every
// operation bounded by a timeout.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::testsupport {

struct HttpAnswer {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;
};

// One plain HTTP GET on a fresh connection. `host` and `origin` override the headers ("" leaves Origin out).
HttpAnswer http_get(uint16_t port, const std::string& target, std::optional<std::string> host = std::nullopt,
                    std::optional<std::string> origin = std::nullopt);

// One GET with the given Accept-Encoding header; the body is answered as it came, still encoded.
HttpAnswer http_get_encoded(uint16_t port, const std::string& target, const std::string& accept_encoding);

// One request of any method with a body (for the refusals of methods and oversized bodies).
HttpAnswer http_request(uint16_t port, const std::string& method, const std::string& target, const std::string& body);

struct UpgradeRefusal {
    int status = 0;  // the HTTP status of a refused upgrade (0: the upgrade succeeded or no answer)
    std::string body;
};

class BridgeClient {
public:
    ~BridgeClient();
    // Opens ws://127.0.0.1:<port>/ipc?token=<token> with the given Host and Origin (defaults: the server's own).
    static std::unique_ptr<BridgeClient> connect(uint16_t port, const std::string& token,
                                                 std::optional<std::string> host = std::nullopt,
                                                 std::optional<std::string> origin = std::nullopt,
                                                 UpgradeRefusal* refusal = nullptr);
    // Opens the session of a window's page from its address ("http://127.0.0.1:<port>/...#qm-token=<token>").
    static std::unique_ptr<BridgeClient> connect_page(const std::string& page_url);
    void send_text(const std::string& text);
    // Sends an invoke frame and returns its id.
    uint64_t send_invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
    // The next frame (parsed), or none on timeout / closed connection.
    std::optional<nlohmann::json> next_frame(int timeout_ms = 5000);
    // Waits for the response frame of `id`, keeping other frames for next_frame.
    std::optional<nlohmann::json> response_to(uint64_t id, int timeout_ms = 5000);
    // Sends an invoke and waits for its response.
    std::optional<nlohmann::json> call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                                       int timeout_ms = 5000);
    // True when the server closed the connection (a read failed) within the timeout.
    bool closed_by_server(int timeout_ms = 5000);

private:
    BridgeClient();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint64_t next_id_ = 1;
    std::vector<nlohmann::json> kept_;
};

// A page session on a bare socket, so that a test decides what it reads and when: its calls go out as masked
// frames, as a browser's do, as many in one write as the test likes.
class RawPage {
public:
    // Opens ws://127.0.0.1:<port>/ipc?token=<token>. `receive_buffer` > 0 keeps the socket's receive buffer that
    // small, so that what the page has not read stays with the program instead of the kernel.
    RawPage(uint16_t port, const std::string& token, int receive_buffer = 0);
    ~RawPage();
    bool upgraded() const;
    void send(const std::string& bytes);
    // Reads at most `n` bytes and collects the whole messages among what has come; false once the connection has
    // ended or nothing came within 10 s.
    bool take(std::size_t n);
    // True once a read found the connection ended by the program.
    bool closed() const { return closed_; }

    std::vector<std::string> messages;  // the text messages taken whole, in order

private:
    void collect();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool upgraded_ = false;
    bool closed_ = false;
    std::string pending_;
};

// One call as a page sends it: a masked text frame.
std::string page_call_frame(uint64_t id, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());

// The token part of a window URL ("...#qm-token=<token>").
std::string token_of(const std::string& url);

// `chars` Chinese characters, a different run of them for each seed: the text of large frames.
std::string chinese_text(int seed, std::size_t chars);

}  // namespace qm::testsupport
