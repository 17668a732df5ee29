#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/joined_stop.hpp"
#include "core/process_end.hpp"
#include "platform/close_on_exec.hpp"

namespace qm::net {

HttpRequest& HttpRequest::header(std::string name, std::string value) {
    if (!build_error && !is_valid_header_value(value)) {
        build_error = fmt::format("builder error: invalid value for header {}", name);
    }
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

bool carries_secret_header(const HttpRequest& request) {
    static constexpr std::array<std::string_view, 14> ordinary{
        "accept",        "accept-encoding", "accept-language",   "cache-control", "content-type", "content-length",
        "user-agent",    "pragma",          "if-modified-since", "if-none-match", "origin",       "referer",
        "range",         "if-range"};
    for (const auto& [name, value] : request.headers) {
        std::string lower(name);
        for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (std::find(ordinary.begin(), ordinary.end(), lower) == ordinary.end()) return true;
    }
    return false;
}

namespace {

// Every socket the transfers open is close-on-exec: a program started later (the restart after an update among
// them) gets none of the connections kept for reuse.
int mark_socket_close_on_exec(void*, curl_socket_t socket, curlsocktype) {
    platform::set_close_on_exec(static_cast<int>(socket));
    return CURL_SOCKOPT_OK;
}

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connection pool, DNS cache and TLS sessions that all requests of one client share.
class Share {
public:
    Share() : handle_(curl_share_init()) {
        if (!handle_) return;
        curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Share() {
        if (handle_) curl_share_cleanup(handle_);
    }
    CURLSH* handle() const { return handle_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Share*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Share*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].unlock();
    }
    static constexpr std::size_t kLocks = 16;
    CURLSH* handle_;
    std::array<std::mutex, kLocks> mutexes_;
};

struct Easy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        if (headers) curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

// What the body callback of one transfer needs.
struct BodySink {
    CURL* handle = nullptr;
    const HttpRequest* request = nullptr;
    std::string* body = nullptr;
    const HttpResponse* response = nullptr;
    bool head_seen = false;
    std::size_t received = 0;
    bool over_limit = false;
    bool error_body_dropped = false;
    bool stopped = false;
};
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool success = status >= 200 && status <= 299;
    const auto& limit = sink->request->max_response_bytes;
    if (!success && sink->received + n > kMaxErrorBodyBytes && (!limit || *limit > kMaxErrorBodyBytes)) {
        sink->error_body_dropped = true;
        return 0;  // ends the transfer and closes its connection
    }
    if (limit && sink->received + n > *limit) {
        sink->over_limit = true;
        return 0;  // ends the transfer
    }
    sink->received += n;
    if (sink->request->on_body_chunk) {
        if (success) {
            if (!sink->head_seen) {
                sink->head_seen = true;
                if (sink->request->on_head && !sink->request->on_head(status, sink->response->headers)) {
                    sink->stopped = true;
                    return 0;
                }
            }
            if (!sink->request->on_body_chunk(std::string_view(data, n))) {
                sink->stopped = true;
                return 0;
            }
            return n;
        }
    }
    sink->body->append(data, n);
    return n;
}

// A transfer ends on its stop: the request's stop, joined with the end of the process.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const JoinedStop*>(user)->stop_requested() ? 1 : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* response = static_cast<HttpResponse*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        response->headers.clear();  // a new response (after a redirect or 100-continue)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

// Whether any of the request may have left this machine: libcurl had begun the transfer on a standing connection
// (its own or one kept from an earlier request) or counted bytes of it as sent.
bool request_may_have_left(CURL* handle) {
    curl_off_t pretransfer = 0;
    curl_off_t uploaded = 0;
    long request_size = 0;
    curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_size);
    return pretransfer > 0 || uploaded > 0 || request_size > 0;
}

HttpError::Kind classify(CURLcode code, CURL* handle, bool sent) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return HttpError::Kind::Connect;
        case CURLE_OPERATION_TIMEDOUT: {
            // The connect time-out: this request's own connection never stood and nothing of it was sent. A request
            // on a connection kept from an earlier one has a connect time of 0 too, but it was sent: a time-out.
            curl_off_t connected = 0;
            curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
            return connected == 0 && !sent ? HttpError::Kind::Connect : HttpError::Kind::Timeout;
        }
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpError::Kind::Builder;
        default:
            return HttpError::Kind::Other;
    }
}

}  // namespace

struct HttpClient::Impl {
    std::optional<HttpClientSettings> settings;
    std::unique_ptr<Share> share;
};

HttpClient::HttpClient(std::optional<HttpClientSettings> settings) : impl_(std::make_unique<Impl>()) {
    global_init_once();
    impl_->settings = std::move(settings);
    if (impl_->settings) {
        impl_->share = std::make_unique<Share>();
        if (!impl_->share->handle()) impl_->share.reset();
    }
}

HttpClient::~HttpClient() = default;

const std::optional<HttpClientSettings>& HttpClient::settings() const { return impl_->settings; }

bool HttpClient::pooled() const { return impl_->share != nullptr; }

HttpResult HttpClient::send(const HttpRequest& request) const {
    if (request.build_error) return std::unexpected(HttpError{HttpError::Kind::Builder, *request.build_error});
    for (const auto& [name, value] : request.headers) {
        if (!is_valid_header_value(value))
            return std::unexpected(
                HttpError{HttpError::Kind::Builder, fmt::format("builder error: invalid value for header {}", name)});
    }

    Easy easy;
    if (!easy.handle) return std::unexpected(HttpError{HttpError::Kind::Builder, "builder error: no transfer handle"});
    CURL* h = easy.handle;
    char errbuf[CURL_ERROR_SIZE] = {0};
    HttpResponse response;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    const bool follow = request.follow_redirects && !carries_secret_header(request);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &mark_socket_close_on_exec);
    if (const auto& s = impl_->settings) {
        if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share->handle());
        if (!s->user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, s->user_agent.c_str());
        if (s->direct) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s->connect_timeout.count()));
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(s->pool_idle.count()));
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s->tcp_keepalive.count()));
        curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s->tcp_keepalive.count()));
        curl_easy_setopt(h, CURLOPT_MAXCONNECTS, s->max_idle_per_host);
    }
    if (request.ca_file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    if (request.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    // No request waits for ever: one without a limit of its own gets the client's stall limit.
    std::optional<std::chrono::seconds> stall = request.stall_limit;
    if (!stall && !request.timeout)
        stall = impl_->settings ? impl_->settings->default_stall_limit : kDefaultStallLimit;
    if (stall) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kStallFloorBytesPerSecond);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(stall->count())));
    }

    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        easy.headers = curl_slist_append(easy.headers, line.c_str());
    }
    // Suppress libcurl's own "Expect: 100-continue" so the body goes out at once.
    if (request.body || request.multipart) easy.headers = curl_slist_append(easy.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    }

    curl_mime* mime = nullptr;
    if (request.multipart) {
        mime = curl_mime_init(h);
        for (const auto& part : *request.multipart) {
            curl_mimepart* p = curl_mime_addpart(mime);
            curl_mime_name(p, part.name.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
            if (part.filename) curl_mime_filename(p, part.filename->c_str());
            if (part.content_type && curl_mime_type(p, part.content_type->c_str()) != CURLE_OK) {
                curl_mime_free(mime);
                return std::unexpected(HttpError{HttpError::Kind::Builder, "set MIME type"});
            }
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    }
    struct MimeGuard {
        curl_mime* m;
        ~MimeGuard() { curl_mime_free(m); }
    } mime_guard{mime};

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    BodySink sink{h, &request, &response.body, &response};
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    const JoinedStop stop{request.stop, process_end_token()};
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);

    CURLcode code = curl_easy_perform(h);
    if (code == CURLE_WRITE_ERROR && (sink.over_limit || sink.error_body_dropped)) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        response.body.clear();
        response.body.shrink_to_fit();
        response.body_over_limit = sink.over_limit;
        response.error_body_dropped = sink.error_body_dropped;
        return response;
    }
    if (code != CURLE_OK) {
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        const bool sent = request_may_have_left(h);
        HttpError error{classify(code, h, sent),
                        fmt::format("error sending request for url ({}): {}", request.url, detail)};
        error.request_sent = sent;
        if (sink.stopped || code == CURLE_ABORTED_BY_CALLBACK) {
            error.kind = HttpError::Kind::Aborted;
            error.text = "request cancelled";
        }
        error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        error.before_response = status == 0;
        return std::unexpected(std::move(error));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

std::shared_ptr<HttpClient> shared_http_client() {
    static std::shared_ptr<HttpClient> client = [] {
        auto built = std::make_shared<HttpClient>(HttpClientSettings{});
        // The configured client's pool could not be set up: fall back to a plain client with library defaults.
        if (!built->pooled()) return std::make_shared<HttpClient>(std::nullopt);
        return built;
    }();
    return client;
}

}  // namespace qm::net
