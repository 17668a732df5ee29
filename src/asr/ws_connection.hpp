#pragma once
// One WebSocket client connection (ws or wss) for the streaming recognizers, with a network thread of its own (a
// worker of the process's lane, which the end of the program stops and waits for). Writes go out strictly in the
// order they were queued; reads are delivered one message at a time to the handlers.
// TLS verifies the server's certificate and name against OpenSSL's default verify paths (SSL_CERT_FILE and
// SSL_CERT_DIR can add an authority).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qm::asr {

// The failure text of a connection that ended without a WebSocket closing frame.
inline constexpr std::string_view kConnectionDropped = "connection closed without a closing frame";

struct WsUrl {
    bool tls = true;
    std::string host;
    std::string port;
    std::string target;  // path and query
};
TextResult<WsUrl> parse_ws_url(std::string_view url);

struct WsConnectFailure {
    std::optional<unsigned> http_status;  // the status of a refused upgrade
    std::string text;
};

struct WsHandlers {
    std::function<void(bool binary, std::string data)> on_message;
    std::function<void()> on_close_frame;             // the server closed the WebSocket
    std::function<void(const std::string&)> on_error;  // a read failed
    std::function<void()> on_end;                      // the stream ended without a close frame
};

using WsSendDone = std::function<void(std::optional<std::string> error)>;

class WsConnection {
public:
    virtual ~WsConnection() = default;
    // Starts the read loop; the handlers run on the connection's thread, one at a time.
    virtual void start_reading(WsHandlers handlers) = 0;
    // Queues one message; `done` (optional) runs on the connection's thread after the write.
    virtual void send(bool binary, std::vector<std::uint8_t> data, WsSendDone done = {}) = 0;
    // Queues a close frame after what is queued; when the close has not completed within a second (a stalled
    // peer, a write that does not progress), the socket is torn down and pending writes fail.
    virtual void close() = 0;
    // Tears the socket down at once; pending writes fail.
    virtual void abort() = 0;
};

// The bound the recognizers' connections set on one incoming message.
inline constexpr std::size_t kMaxServerMessage = 1 << 20;

// The time the whole opening of a connection may take: name lookup, TCP, TLS and the upgrade together.
inline constexpr std::chrono::seconds kWsConnectLimit{12};
// Shortens kWsConnectLimit (whole seconds), for tests whose peer never answers.
inline constexpr const char* kWsConnectLimitVariable = "QUILLMATE_ASR_CONNECT_SECONDS";
// kWsConnectLimit, or the shorter limit QUILLMATE_ASR_CONNECT_SECONDS sets. Read on every call.
std::chrono::seconds ws_connect_limit();

// How a host's name becomes the addresses to try (numeric texts, in order), or the failure's text. It blocks as
// long as the resolver takes; the connect runs it on a worker and drops its answer when a stop or the limit came
// first. Empty: the system's resolver.
using WsNameLookup =
    std::function<TextResult<std::vector<std::string>>(const std::string& host, const std::string& port)>;

// Opens the connection (name lookup, TCP, TLS for wss, upgrade with the extra headers). Blocks at most
// ws_connect_limit(), after which it fails with a text that says the connect timed out; a stop request on `stop`
// (or the process's end) abandons the attempt at once, the name lookup included. `max_message` bounds one incoming
// message.
std::expected<std::shared_ptr<WsConnection>, WsConnectFailure> ws_connect(
    const WsUrl& url, const std::vector<std::pair<std::string, std::string>>& headers, std::size_t max_message,
    std::stop_token stop = {}, WsNameLookup lookup = {});

}  // namespace qm::asr
