#pragma once
// The program's one outbound HTTP client (libcurl underneath). Every account-service request and the network
// check go through shared_http_client(), so that they share one connection pool and one set of settings.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::net {

inline constexpr const char* kUserAgent = "Quillmate/1.0.54";
// The most of an error answer's body (any status outside 200-299) that is kept, for every request: no real error
// text comes near it, and a peer that sends more is not read any further (the connection is closed).
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
// A transfer stalls while it moves fewer bytes a second than this (averaged over a few seconds, as libcurl measures
// it); a peer that trickles a byte now and then counts as stalled.
inline constexpr long kStallFloorBytesPerSecond = 16;
// The stall limit of a request that sets neither a time limit nor a stall limit of its own: long enough for a
// server that thinks before it answers, short enough that a half-open connection ends.
inline constexpr std::chrono::seconds kDefaultStallLimit{120};
// The stall limit of the program's downloads (model files, updates): a minute with (next to) nothing received.
inline constexpr std::chrono::seconds kDownloadStallLimit{60};

// One part of a multipart/form-data body.
struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::optional<std::string> body;
    // Limit for the whole attempt (connect, send, wait, receive); none when empty.
    std::optional<std::chrono::milliseconds> timeout;
    // Set when building the request failed (for example a header value with a control character); such a
    // request is never sent and its send fails with this text.
    std::optional<std::string> build_error;
    // The largest response body the caller will take; a longer one is dropped as it arrives and the response comes
    // back with an empty body and body_over_limit set. None: no limit.
    // Counted over the streamed chunks too.
    std::optional<std::size_t> max_response_bytes;
    // A multipart/form-data body (in place of `body`).
    std::optional<std::vector<MultipartPart>> multipart;
    // Whether a redirect answer is followed (up to 10 hops). Requests that carry keys turn this off, so that the
    // keys never travel to an address other than the one checked; a request with any header that may carry a
    // secret (see `carries_secret_header`) is never redirected, whatever this says.
    bool follow_redirects = true;
    // When set, the body of a 2xx answer goes to this callback chunk by chunk as it arrives (HttpResponse::body
    // stays empty); returning false stops the transfer (Kind::Aborted). Other answers are collected, up to
    // kMaxErrorBodyBytes.
    std::function<bool(std::string_view chunk)> on_body_chunk;
    // A stop request ends the transfer where it stands (Kind::Aborted), within about a second.
    std::stop_token stop;
    // An authority file (PEM) trusted for this request besides the system's authorities.
    std::optional<std::string> ca_file;
    // Called once with the status and headers of a 2xx answer before its first streamed body chunk (requests with
    // on_body_chunk only); returning false stops the transfer (Kind::Aborted) before any of the body is taken.
    std::function<bool(long status, const std::vector<std::pair<std::string, std::string>>& headers)> on_head;
    // A transfer that stays below kStallFloorBytesPerSecond for this long fails as a time-out (Kind::Timeout). None:
    // the client's default stall limit, unless the request has a time limit (`timeout`) of its own.
    std::optional<std::chrono::seconds> stall_limit;

    HttpRequest& header(std::string name, std::string value);
};

// True when the request has a header other than the ordinary content-negotiation ones (Content-Type, Accept,
// User-Agent and the like): credentials, a provider's own key header, any header a user configured. Such a request
// never follows a redirect, so its headers go only to the address it was built for.
bool carries_secret_header(const HttpRequest& request);

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool body_over_limit = false;
    // An error answer (status outside 200-299) whose body passed kMaxErrorBodyBytes: its body is left empty, as an
    // unreadable one.
    bool error_body_dropped = false;
};

struct HttpError {
    enum class Kind {
        Builder,  // the request could not be built; nothing was sent
        Connect,  // the host could not be reached: name resolution, TCP connect, TLS handshake, connect timeout;
                  // nothing of the request was sent
        Timeout,  // the attempt's own time limit ran out after the connection stood (a new one or a kept one)
        Other,    // anything else after the connection was made
        Aborted,  // the request's stop token, the process's end or the body callback stopped it
    };
    Kind kind = Kind::Other;
    std::string text;
    // The failure was a time-out: the connect time-out (kind Connect) or the request's own limit (kind Timeout).
    bool timed_out = false;
    // No byte of a response had arrived when the request failed (so the server cannot have acted on it).
    bool before_response = true;
    // Some of the request may have reached the server (it went on a standing connection, a kept one included): a
    // request that failed so is never sent again by a sender that retries.
    bool request_sent = false;

    bool is_connect() const { return kind == Kind::Connect; }
    // The one rule of every sender that retries: only a request that never left may be sent again (the host could
    // not be reached, and nothing of the request went out on a standing connection).
    bool may_send_again() const { return kind == Kind::Connect && !request_sent; }
    // The connection could not be made for a reason other than a time-out (refused, unreachable, no such host).
    bool is_refused_connect() const { return kind == Kind::Connect && !timed_out; }
};

using HttpResult = std::expected<HttpResponse, HttpError>;

struct HttpClientSettings {
    std::string user_agent = kUserAgent;  // none is sent when empty
    std::chrono::milliseconds connect_timeout{8000};
    std::chrono::seconds pool_idle{90};
    std::chrono::seconds tcp_keepalive{30};
    long max_idle_per_host = 8;
    // Ignore every configured and environment proxy (for clients that talk to this machine).
    bool direct = false;
    // The stall limit of the requests that set no limit of their own.
    std::chrono::seconds default_stall_limit = kDefaultStallLimit;
};

class HttpClient {
public:
    // With settings: the program's client. Without: a plain client (library defaults, no user agent); it too gives a
    // request without a limit of its own the default stall limit.
    explicit HttpClient(std::optional<HttpClientSettings> settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request and waits for the whole response. Safe to call from any thread.
    HttpResult send(const HttpRequest& request) const;

    const std::optional<HttpClientSettings>& settings() const;
    // True when the requests of this client share one connection pool.
    bool pooled() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True when a header value may be sent: no control characters other than the tab.
bool is_valid_header_value(std::string_view value);

// The process-wide client, built once on first use (thread-safe); every call returns the same client.
std::shared_ptr<HttpClient> shared_http_client();

}  // namespace qm::net
