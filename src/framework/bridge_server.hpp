#pragma once
// The page bridge: a loopback HTTP + WebSocket server. It serves the page assets over HTTP and carries command
// calls and events over one WebSocket per page ("/ipc?token=<window token>").
//
// Every request must name the server itself in Host ("127.0.0.1:<port>"); a request with an Origin must come from
// the server's own origin, and the WebSocket upgrade must carry both the own Origin and a valid window token.
// Anything else is refused before a session exists. The window label of a session comes from its token.
//
// Every frame a page sends is answered: a frame whose id can be echoed gets an error response when it cannot be
// carried out (wrong id or cmd, unknown type, nesting deeper than the limit); a frame without such an id, or one
// that is not a JSON object, closes the session, since the page's call could never settle otherwise.
//
// Frames (JSON text):
//   page -> program  {"type":"invoke","id":<n>,"cmd":"<name>","args":{...}}
//   program -> page  {"type":"response","id":<n>,"ok":true,"result":<json>}
//                    {"type":"response","id":<n>,"ok":false,"error":"<text>"}
//                    {"type":"event","event":"<name>","payload":<json>}
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "framework/assets.hpp"
#include "framework/page_call_gate.hpp"

namespace qm::framework {

struct BridgeLimits {
    std::size_t max_header_bytes = 8 * 1024;
    std::size_t max_body_bytes = 16 * 1024;            // pages only GET; a body is refused past this
    std::size_t max_message_bytes = 1024 * 1024;       // one WebSocket message
    std::size_t max_nesting = 128;                     // arrays and objects within one message
    std::size_t max_sessions = 64;                     // page sessions (a valid window token was shown)
    // Connections that have not shown a token yet (asset requests, upgrades in progress). When they are this many,
    // the oldest is closed to make room for a new one, so idle sockets cannot keep the pages out.
    std::size_t max_pending = 64;
    std::chrono::milliseconds request_timeout{5000};   // to send one request's line, headers and body
    std::chrono::seconds write_timeout{30};            // to take one HTTP response
    std::chrono::seconds idle_timeout{300};            // a WebSocket with no traffic (pings keep pages alive)
    // What a page's calls may have waiting and hold (framework/page_call_gate.hpp): a page's next calls stay
    // unread while its answers under way and waiting for it pass its budget there, or all pages' answers pass
    // theirs, unless none of its answers is under way.
    PageCallLimits calls;
    // Answers and events waiting for a page behind the frame being written. While more than this waits, the page
    // must take at least `min_read_rate` bytes a second of what is written to it, measured over each
    // `stall_timeout` (and at least one byte each time); a page that takes less is closed when that time ends,
    // whether or not anything more comes for it. The floor is the HTTP client's (a peer that trickles a few bytes
    // now and then has stalled). A page that reads takes a burst larger than this (the chat-message reader hands
    // over up to a few megabytes at once); but a page whose waiting events pass `kEventCeiling` times this is
    // closed, however fast it reads: the floor alone bounds nothing for a page that reads a little.
    std::size_t max_queued_bytes = 2 * 1024 * 1024;
    static constexpr std::size_t kEventCeiling = 8;
    std::chrono::milliseconds stall_timeout{10000};
    std::size_t min_read_rate = 16;
};

// One call of a page as the bridge hands it to the program.
struct PageCall {
    std::string label;      // the window label of the page's token
    std::string command;
    nlohmann::json args;    // a JSON object
    // Sends the response frame (thread-safe, at most once honoured). Dropping every copy unanswered ends the call
    // without an answer.
    std::function<void(bool ok, std::string text)> reply;
    // Set once the page's session has ended: work still queued for the call can be dropped.
    std::shared_ptr<const std::atomic<bool>> page_gone;
    // The call's way through the gate: the command admits it with what it needs.
    PageCallTicket ticket{};
};

class BridgeServer {
public:
    struct Callbacks {
        // The window label a token names, or none.
        std::function<std::optional<std::string>(std::string_view token)> label_for_token;
        // A command call of a page, on the bridge's thread (a large one on the thread that read its arguments, off
        // the bridge's thread): it must not block.
        std::function<void(PageCall call)> on_invoke;
        // The gate of the pages' calls; none: the server makes one from its limits (no main thread).
        std::shared_ptr<PageCallGate> gate;
        // The Content-Security-Policy header for HTML pages, given the server's origin.
        std::function<std::string(const std::string& origin)> csp_for_origin;
        // The pages' boot configuration (a JSON object) placed into every HTML page; empty: none.
        std::string boot_config_json;
    };

    static Result<std::unique_ptr<BridgeServer>> start(uint16_t port, std::span<const Asset> assets,
                                                       Callbacks callbacks, BridgeLimits limits = {});
    ~BridgeServer();

    uint16_t port() const;
    std::string origin() const;  // "http://127.0.0.1:<port>"

    // Sends an event frame to every page session, or only to those of one window label.
    void send_event(const std::optional<std::string>& label, std::string_view name, std::string_view payload_json);
    std::size_t session_count() const;
    // Closes the page sessions of a window that no longer exists.
    void close_sessions(const std::string& label);

    void stop();  // idempotent; closes every connection and joins the thread

private:
    BridgeServer();
    struct Impl;
    static void stop_impl(const std::shared_ptr<Impl>& impl);
    std::shared_ptr<Impl> impl_;
};

// Builds the frames (exposed for tests).
std::string bridge_event_frame(std::string_view name, std::string_view payload_json);
std::string bridge_response_frame(uint64_t id, bool ok, std::string_view text);

}  // namespace qm::framework
