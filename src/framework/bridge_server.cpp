#include "framework/bridge_server.hpp"

#include "core/program_owners.hpp"

#include "framework/bridge_frame.hpp"

#include <utility>  // before asio on g++ 12

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <map>
#include <set>
#include <stop_token>
#include <thread>

#include "framework/runtime.hpp"
#include "json/nesting.hpp"
#include "logging/logger.hpp"
#include "platform/close_on_exec.hpp"
#include "platform/socket_queue.hpp"

namespace qm::framework {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::string bridge_event_frame(std::string_view name, std::string_view payload_json) {
    std::string frame = R"({"type":"event","event":)";
    frame += nlohmann::json(std::string(name)).dump();
    frame += R"(,"payload":)";
    frame += payload_json;
    frame += '}';
    return frame;
}

namespace {

// A response whose id is any JSON scalar the page sent (written back as it came).
std::string response_frame_with_id(std::string_view id_json, bool ok, std::string_view text) {
    std::string frame = R"({"type":"response","id":)";
    frame += id_json;
    if (ok) {
        frame += R"(,"ok":true,"result":)";
        frame += text;
    } else {
        frame += R"(,"ok":false,"error":)";
        frame += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    frame += '}';
    return frame;
}

}  // namespace

std::string bridge_response_frame(uint64_t id, bool ok, std::string_view text) {
    return response_frame_with_id(std::to_string(id), ok, text);
}

namespace {

class WsSession;

// A connection that stop() can close.
struct Closable {
    virtual ~Closable() = default;
    virtual void close_now() = 0;
};

// Shared by the sessions; lives as long as any of them.
struct ServerCore {
    net::io_context ioc{1};
    std::span<const Asset> assets;
    BridgeServer::Callbacks callbacks;
    BridgeLimits limits;
    uint16_t port = 0;
    std::string origin;       // http://127.0.0.1:<port>
    std::string host;         // 127.0.0.1:<port>
    std::stop_source stopping;  // stop() has begun: nothing new starts
    // Touched only on the io thread.
    std::set<std::shared_ptr<WsSession>> sessions;
    // Connections that have not shown a token, oldest first (by the order they were accepted in).
    std::map<std::uint64_t, std::weak_ptr<Closable>> pending;
    std::uint64_t next_pending = 0;
    std::atomic<std::size_t> session_count{0};
    std::shared_ptr<PageCallGate> gate;
};

bool odd_target(std::string_view target) {
    if (target.empty() || target.front() != '/' || target.size() > 2048) return true;
    if (target.find("..") != std::string_view::npos) return true;
    for (unsigned char c : target)
        if (c < 0x21 || c == 0x7f || c == '\\') return true;
    return false;
}

std::string_view path_of(std::string_view target) {
    auto cut = target.find_first_of("?#");
    return cut == std::string_view::npos ? target : target.substr(0, cut);
}

// True when an Accept-Encoding header lists "br" with a quality above zero.
bool accepts_brotli(std::string_view header) {
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        auto semi = item.find(';');
        std::string_view coding = item.substr(0, semi);
        while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
        if (coding != "br") continue;
        if (semi == std::string_view::npos) return true;
        std::string_view params = item.substr(semi + 1);
        auto q = params.find("q=");
        if (q == std::string_view::npos) return true;
        std::string_view value = params.substr(q + 2);
        return !(value.starts_with("0") && value.find_first_not_of("0. ") == std::string_view::npos);
    }
    return false;
}

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// The transport under a page session. It counts the bytes the system has taken of what is written to the page, so
// that what the page itself has taken can be told (see taken_by_page); it never holds a transfer back.
class WriteCount {
public:
    std::size_t written() const { return written_; }

private:
    friend class beast::rate_policy_access;
    static constexpr std::size_t all = std::numeric_limits<std::size_t>::max();
    std::size_t available_read_bytes() const noexcept { return all; }
    std::size_t available_write_bytes() const noexcept { return all; }
    void transfer_read_bytes(std::size_t) const noexcept {}
    void transfer_write_bytes(std::size_t n) noexcept { written_ += n; }
    void on_timer() const noexcept {}

    std::size_t written_ = 0;
};

using PageStream = beast::basic_stream<tcp, net::any_io_executor, WriteCount>;

// Frames larger than this are read off the bridge's thread (on the compute lane), so that one page's large call
// takes no time from the reading of every other page; the page's next frames wait until it has been read.
constexpr std::size_t kReadOnBridgeThread = 64 * 1024;

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(std::shared_ptr<ServerCore> core, tcp::socket&& socket, std::string label)
        : core_(std::move(core)),
          gate_(core_->gate),
          ws_(std::move(socket)),
          stall_timer_(ws_.get_executor()),
          label_(std::move(label)) {}

    const std::string& label() const { return label_; }

    void run(http::request<http::string_body> req) {
        // Work posted to the loop holds the session only weakly: work left in a loop that has ended must not keep
        // the session, and through it the loop, alive.
        account_ = gate_->open_page(label_, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                net::post(self->ws_.get_executor(), [weak] {
                    if (auto s = weak.lock()) s->resume_reading();
                });
        });
        ws_.set_option(websocket::stream_base::timeout{
            std::chrono::seconds(30),  // handshake
            core_->limits.idle_timeout,
            true,                      // keep-alive pings
        });
        ws_.read_message_max(core_->limits.max_message_bytes);
        // Every message goes out as one frame: a large answer is written in one pass, not in thousands of small
        // frames.
        ws_.auto_fragment(false);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "quillmate"); }));
        // Registered before the handshake ends, so that an event sent right after the page sees the upgrade
        // answered is queued for it; writing starts once the handshake is done.
        core_->sessions.insert(shared_from_this());
        core_->session_count = core_->sessions.size();
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    // io thread only. An event for the page. A lone event goes through whatever its size; a page that does not
    // read its events is closed once more than the limit waits for it (see watch_stall), and any page once its
    // waiting events pass the ceiling.
    void send_event(std::string frame) {
        if (closed_) return;
        waiting_event_bytes_ += frame.size();
        enqueue(std::move(frame), false, 0);
        if (closed_) return;
        const std::size_t ceiling = core_->limits.max_queued_bytes * BridgeLimits::kEventCeiling;
        if (waiting_event_bytes_ > ceiling) {
            qm::log::warn("[bridge] a page of window {} has {} bytes of events unread, past the ceiling of {}; "
                          "closing its session",
                          label_, waiting_event_bytes_, ceiling);
            close();
        }
    }

    // What a call ended with: its response frame, or a large answer still to be put into its frame.
    struct CallEnd {
        std::string id_json;
        bool ok = false;
        bool framed = false;
        std::string text;
        std::size_t counted = 0;  // what the gate counts the answer as until it is written
    };

    // io thread only. One of the page's calls has been answered. An answer always goes out whole: the page asked
    // for it, and its call would never settle otherwise. A large answer is put into its frame here, so that the
    // thread that made it spends no time copying.
    void call_ended(CallEnd end) {
        if (closed_) return;
        send_answer(end.framed ? std::move(end.text) : response_frame_with_id(end.id_json, end.ok, end.text),
                    end.counted);
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        gate_->close_page(*account_);
        stall_timer_.cancel();
        beast::error_code ec;
        ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().socket().close(ec);
        // With no read or write under way, nothing will report the close: the session is let go here (later, as
        // the caller may be walking the sessions).
        if (read_paused_ && !writing_) net::post(ws_.get_executor(), [self = shared_from_this()] { self->finish(); });
    }

private:
    void on_accept(beast::error_code ec) {
        if (ec) return finish();
        accepted_ = true;
        write_next();
        read_next();
    }

    void read_next() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec || closed_) return finish();
        if (!ws_.got_text()) {
            buffer_.consume(buffer_.size());
            return read_next();
        }
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        read_paused_ = true;
        if (text.size() > kReadOnBridgeThread) return read_elsewhere(std::move(text));
        if (!take_frame(text)) close();
        if (closed_) return finish();
        resume_reading();
    }

    // Reads the next call once the gate lets the page's calls in.
    void resume_reading() {
        if (!read_paused_ || closed_ || reading_elsewhere_) return;
        if (!gate_->may_read(account_)) return;  // the gate wakes the session once they may
        read_paused_ = false;
        read_next();
    }

    // A large frame, read on the compute lane. A task dropped unrun (the lanes stop at the program's end) closes
    // the session, which could go no further.
    class ReadElsewhere {
    public:
        ReadElsewhere(std::shared_ptr<WsSession> session, std::string text)
            : session_(std::move(session)), text_(std::move(text)) {}
        ReadElsewhere(const ReadElsewhere&) = delete;
        ReadElsewhere& operator=(const ReadElsewhere&) = delete;
        ~ReadElsewhere() { done(false); }
        void run() {
            bool go_on = session_->take_frame(text_);
            text_ = std::string();
            done(go_on);
        }

    private:
        void done(bool go_on) {
            if (!session_) return;
            auto session = std::move(session_);
            net::post(session->ws_.get_executor(), [weak = std::weak_ptr<WsSession>(session), go_on] {
                auto s = weak.lock();
                if (!s) return;
                s->reading_elsewhere_ = false;
                if (!go_on) s->close();
                s->resume_reading();
            });
        }
        std::shared_ptr<WsSession> session_;
        std::string text_;
    };

    void read_elsewhere(std::string text) {
        reading_elsewhere_ = true;
        auto job = std::make_shared<ReadElsewhere>(shared_from_this(), std::move(text));
        async_runtime().spawn_compute([job] { job->run(); });
    }

    void send_answer(std::string frame, std::size_t counted) {
        waiting_answer_bytes_ += frame.size();
        enqueue(std::move(frame), true, counted);
    }

    class PendingCall;

    // Any thread (the bridge's, or the one that read a large frame). Judges one frame and hands its call to the
    // program; false when the session must end (a frame without an id to answer).
    bool take_frame(const std::string& text) {
        PageFrame frame = read_page_frame(text, core_->limits.max_nesting);
        if (frame.kind == PageFrame::Kind::Close) return false;
        auto pending = std::make_shared<PendingCall>(weak_from_this(), core_, gate_, std::move(frame.id_json));
        pending->ticket =
            gate_->arrive(account_, frame.command, [weak = std::weak_ptr<PendingCall>(pending)](std::string why) {
                if (auto call = weak.lock()) call->answer(false, std::move(why));
            });
        if (frame.kind == PageFrame::Kind::Refuse) {
            pending->answer(false, std::move(frame.refusal));
            return true;
        }
        PageCall call;
        call.label = label_;
        call.command = std::move(frame.command);
        call.args = std::move(frame.args);
        call.page_gone = PageCallGate::gone_flag(*account_);
        call.ticket = pending->ticket;
        call.reply = [pending = std::move(pending)](bool ok, std::string text) { pending->answer(ok, std::move(text)); };
        if (core_->callbacks.on_invoke)
            core_->callbacks.on_invoke(std::move(call));
        else
            call.reply(false, "no command handler");
        return true;
    }

    // One call of the page on its way through the program. It reports its end once: with the first answer, or to
    // the gate alone when the last copy of its reply goes unanswered. It holds the session and the server only
    // weakly: a call may end after the page or the server has gone, and its answer then goes nowhere.
    class PendingCall {
    public:
        PendingCall(std::weak_ptr<WsSession> session, std::weak_ptr<ServerCore> core,
                    std::shared_ptr<PageCallGate> gate, std::string id_json)
            : session_(std::move(session)), core_(std::move(core)), gate_(std::move(gate)), id_json_(std::move(id_json)) {}
        PendingCall(const PendingCall&) = delete;
        PendingCall& operator=(const PendingCall&) = delete;
        ~PendingCall() {
            if (!ended_.exchange(true)) gate_->dropped(ticket);
        }

        void answer(bool ok, std::string text) {
            if (ended_.exchange(true)) return;
            constexpr std::size_t kFramedHere = 64 * 1024;  // the bridge's one thread frames only what is larger
            CallEnd end{id_json_, ok, text.size() <= kFramedHere, std::move(text), 0};
            if (end.framed) end.text = response_frame_with_id(id_json_, ok, end.text);
            end.counted = end.text.size();
            gate_->answered(ticket, end.counted);
            auto core = core_.lock();
            if (!core || core->stopping.stop_requested()) return;
            net::post(core->ioc, [session = session_, end = std::move(end)]() mutable {
                if (auto s = session.lock()) s->call_ended(std::move(end));
            });
        }

        PageCallTicket ticket;  // set once, right after it is made

    private:
        std::weak_ptr<WsSession> session_;
        std::weak_ptr<ServerCore> core_;
        std::shared_ptr<PageCallGate> gate_;
        std::string id_json_;
        std::atomic<bool> ended_{false};
    };

    void enqueue(std::string frame, bool answer, std::size_t counted) {
        queue_.push_back({std::move(frame), answer, counted});
        write_next();
        watch_stall();
    }

    // Starts writing the oldest waiting frame unless a write is under way. The frame being written is kept
    // apart from the queue, so that it lives until its write has ended however the session ends meanwhile.
    void write_next() {
        if (!accepted_ || writing_ || closed_ || queue_.empty()) return;
        Outgoing next = std::move(queue_.front());
        queue_.pop_front();
        (next.answer ? waiting_answer_bytes_ : waiting_event_bytes_) -= next.text.size();
        in_flight_ = std::move(next.text);
        in_flight_answer_ = next.answer;
        in_flight_counted_ = next.counted;
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(in_flight_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec) {
        writing_ = false;
        in_flight_ = std::string();
        if (ec || closed_) return finish();
        // The page has its answer whole: what it held is let go, and the gate may let the page's next calls in.
        if (in_flight_answer_) gate_->written(*account_, in_flight_counted_);
        in_flight_answer_ = false;
        write_next();
    }

    // A page that takes less than the floor of what is written to it over the grace time, while more than the
    // limit waits behind the frame being written, has fallen behind: its session is closed when that time ends, by
    // a timer, so that what waits is let go even when nothing more comes for the page. A page that takes a large
    // frame slowly but above the floor keeps its session; one that takes a few bytes now and then does not.
    void watch_stall() {
        if (closed_ || stall_watched_) return;
        if (!writing_ || waiting_event_bytes_ + waiting_answer_bytes_ <= core_->limits.max_queued_bytes) {
            measuring_ = false;
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto grace = core_->limits.stall_timeout;
        const std::size_t taken = taken_by_page();
        if (!measuring_) {
            measuring_ = true;
            measured_since_ = now;
            taken_before_ = taken;
        } else if (now - measured_since_ >= grace) {
            if (taken - taken_before_ < least_taken(grace)) {
                qm::log::warn("[bridge] a page of window {} fell behind with {} frames unread; closing its session",
                              label_, queue_.size() + 1);
                return close();
            }
            measured_since_ = now;
            taken_before_ = taken;
        }
        stall_watched_ = true;
        stall_timer_.expires_at(measured_since_ + grace);
        stall_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            self->stall_watched_ = false;
            if (!ec) self->watch_stall();
        });
    }

    // What a page must take over `span` to count as reading.
    std::size_t least_taken(std::chrono::milliseconds span) const {
        const auto bytes = static_cast<std::size_t>(
            static_cast<double>(core_->limits.min_read_rate) * std::chrono::duration<double>(span).count());
        return std::max<std::size_t>(1, bytes);
    }

    // What the page has taken of all that was written to it: what the system took from us, less what it still
    // holds for the page.
    std::size_t taken_by_page() {
        std::size_t taken = ws_.next_layer().rate_policy().written();
        if (auto held = platform::bytes_not_taken_by_peer(ws_.next_layer().socket().native_handle()))
            taken -= std::min(*held, taken);
        return taken;
    }

    void finish() {
        close();
        queue_.clear();
        waiting_event_bytes_ = waiting_answer_bytes_ = 0;
        core_->sessions.erase(shared_from_this());
        core_->session_count = core_->sessions.size();
    }

    struct Outgoing {
        std::string text;
        bool answer = false;
        std::size_t counted = 0;  // an answer: what the gate counts it as
    };

    std::shared_ptr<ServerCore> core_;
    std::shared_ptr<PageCallGate> gate_;
    std::shared_ptr<PageCallGate::Page> account_;  // the page's account at the gate, made by run()
    websocket::stream<PageStream> ws_;
    net::steady_timer stall_timer_;
    beast::flat_buffer buffer_;
    std::deque<Outgoing> queue_;     // frames waiting behind the one being written
    std::string in_flight_;          // the frame being written
    bool in_flight_answer_ = false;
    std::size_t in_flight_counted_ = 0;
    std::size_t waiting_event_bytes_ = 0;
    std::size_t waiting_answer_bytes_ = 0;
    std::string label_;
    bool closed_ = false;
    bool accepted_ = false;
    bool writing_ = false;
    bool measuring_ = false;  // the page's reading is being measured (more than the limit waits)
    std::chrono::steady_clock::time_point measured_since_;
    std::size_t taken_before_ = 0;  // what the page had taken when the measure began
    bool read_paused_ = false;       // no read is under way
    bool reading_elsewhere_ = false;  // a large frame is being read off the bridge's thread
    bool stall_watched_ = false;
};

class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<ServerCore> core, tcp::socket&& socket)
        : core_(std::move(core)), stream_(std::move(socket)), pending_key_(core_->next_pending++) {}
    ~HttpSession() override { core_->pending.erase(pending_key_); }

    void close_now() override {
        beast::error_code ec;
        stream_.socket().close(ec);
    }

    void run() {
        core_->pending[pending_key_] = shared_from_this();
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_next(); });
    }

private:
    void read_next() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(core_->limits.max_header_bytes));
        parser_->body_limit(core_->limits.max_body_bytes);
        // A connection that has not shown a token gets a short time for its whole request.
        stream_.expires_after(core_->limits.request_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec == http::error::end_of_stream) return close();
        if (ec == http::error::body_limit || ec == http::error::header_limit) {
            return respond_error(http::status::payload_too_large, "request too large", false);
        }
        if (ec) return close();
        auto req = parser_->release();
        handle(std::move(req));
    }

    void handle(http::request<http::string_body> req) {
        std::string_view target(req.target().data(), req.target().size());
        // DNS rebinding and cross-site requests: only our own host and origin.
        std::string_view host(req[http::field::host].data(), req[http::field::host].size());
        if (host != core_->host) return respond_error(http::status::forbidden, "forbidden: foreign host", false);
        if (req.find(http::field::origin) != req.end()) {
            std::string_view origin(req[http::field::origin].data(), req[http::field::origin].size());
            if (origin != core_->origin)
                return respond_error(http::status::forbidden, "forbidden: foreign origin", false);
        }
        if (odd_target(target)) return respond_error(http::status::bad_request, "bad target", false);

        if (path_of(target) == "/ipc") {
            if (!websocket::is_upgrade(req))
                return respond_error(http::status::bad_request, "websocket upgrade expected", false);
            if (req.find(http::field::origin) == req.end())
                return respond_error(http::status::forbidden, "forbidden: missing origin", false);
            auto token = query_value(target, "token");
            std::optional<std::string> label;
            if (token && !token->empty() && core_->callbacks.label_for_token)
                label = core_->callbacks.label_for_token(*token);
            if (!label) return respond_error(http::status::forbidden, "forbidden: invalid token", false);
            if (core_->sessions.size() >= core_->limits.max_sessions)
                return respond_error(http::status::service_unavailable, "too many page sessions", false);
            core_->pending.erase(pending_key_);  // a page session now, counted apart
            stream_.expires_never();
            log::info("[framework] page of window {} connected to the bridge", *label);
            auto ws = std::make_shared<WsSession>(core_, stream_.release_socket(), std::move(*label));
            ws->run(std::move(req));
            return;
        }

        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return respond_error(http::status::method_not_allowed, "method not allowed", req.keep_alive());

        std::string_view path = path_of(target);
        const Asset* asset = find_asset(core_->assets, path);
        if (!asset) return respond_error(http::status::not_found, "not found", req.keep_alive());
        if (asset->path == "/index.html" && path != "/" && path != "/index.html" && path != "/index")
            log::info("[framework] asset not found: {}; falling back to index.html", path);

        // A compressed asset goes out as it is stored when the browser takes brotli; HTML pages are always
        // decoded, since the boot configuration goes into them.
        bool is_html = asset->mime.starts_with("text/html");
        std::string_view accept(req[http::field::accept_encoding].data(), req[http::field::accept_encoding].size());
        bool send_brotli = asset->brotli && !is_html && accepts_brotli(accept);
        std::string body;
        if (send_brotli) {
            body = std::string(asset->data);
        } else {
            auto content = asset_content(*asset);
            if (!content) {
                log::error("[framework] asset {} does not decode", asset->path);
                return respond_error(http::status::internal_server_error, "asset does not decode", false);
            }
            body = is_html && !core_->callbacks.boot_config_json.empty()
                       ? with_boot_config(*content, core_->callbacks.boot_config_json)
                       : std::string(*content);
        }

        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::server, "quillmate");
        res.set(http::field::content_type, std::string(asset->mime));
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
        res.set("Cross-Origin-Resource-Policy", "same-origin");
        if (asset->brotli) res.set(http::field::vary, "Accept-Encoding");
        if (send_brotli) res.set(http::field::content_encoding, "br");
        if (is_html) {
            res.set("X-Frame-Options", "DENY");
            if (core_->callbacks.csp_for_origin)
                res.set("Content-Security-Policy", core_->callbacks.csp_for_origin(core_->origin));
        }
        res.keep_alive(req.keep_alive());
        if (req.method() == http::verb::head) {
            res.content_length(body.size());
        } else {
            res.body() = std::move(body);
            res.prepare_payload();
        }
        send(std::move(res));
    }

    void respond_error(http::status status, std::string_view text, bool keep_alive) {
        http::response<http::string_body> res{status, 11};
        res.set(http::field::server, "quillmate");
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.keep_alive(keep_alive);
        res.body() = std::string(text);
        res.prepare_payload();
        send(std::move(res));
    }

    void send(http::response<http::string_body>&& res) {
        auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
        response_ = sp;
        stream_.expires_after(core_->limits.write_timeout);
        http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            if (!sp->keep_alive()) return self->close();
            self->read_next();
        });
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    std::shared_ptr<ServerCore> core_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<void> response_;
    std::uint64_t pending_key_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(std::shared_ptr<ServerCore> core, tcp::acceptor acceptor)
        : core_(std::move(core)), acceptor_(std::move(acceptor)) {}

    void run() { accept_next(); }
    void stop() {
        beast::error_code ec;
        acceptor_.close(ec);
    }

private:
    void accept_next() {
        acceptor_.async_accept(net::make_strand(core_->ioc), [self = shared_from_this()](beast::error_code ec,
                                                                                          tcp::socket socket) {
            if (ec == net::error::operation_aborted || self->core_->stopping.stop_requested()) return;
            if (!ec) {
                // Make room by closing the connection that waited longest without showing a token.
                auto& pending = self->core_->pending;
                const std::size_t room = std::max<std::size_t>(1, self->core_->limits.max_pending);
                while (!pending.empty() && pending.size() >= room) {
                    auto oldest = pending.begin();
                    auto connection = oldest->second.lock();
                    pending.erase(oldest);
                    if (connection) connection->close_now();
                }
                beast::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);  // answers and events go out at once
                platform::set_close_on_exec(socket.native_handle());
                std::make_shared<HttpSession>(self->core_, std::move(socket))->run();
            }
            self->accept_next();
        });
    }

    std::shared_ptr<ServerCore> core_;
    tcp::acceptor acceptor_;
};

}  // namespace

struct BridgeServer::Impl {
    std::shared_ptr<ServerCore> core;
    std::shared_ptr<Listener> listener;
    std::thread thread;
    std::once_flag stop_once;
    // The end of the program stops the bridge too, when the application has not (core/program_owners.hpp).
    Owners::Handle owner;
};

BridgeServer::BridgeServer() : impl_(std::make_shared<Impl>()) {}
BridgeServer::~BridgeServer() { stop(); }

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(uint16_t port, std::span<const Asset> assets,
                                                          Callbacks callbacks, BridgeLimits limits) {
    std::unique_ptr<BridgeServer> server(new BridgeServer());
    auto core = std::make_shared<ServerCore>();
    core->assets = assets;
    core->callbacks = std::move(callbacks);
    core->limits = limits;
    core->gate = core->callbacks.gate ? core->callbacks.gate : PageCallGate::create(limits.calls);

    beast::error_code ec;
    tcp::acceptor acceptor(core->ioc);
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    platform::set_close_on_exec(acceptor.native_handle());
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("bridge: cannot listen on 127.0.0.1:" + std::to_string(port), ec);
    core->port = acceptor.local_endpoint().port();
    core->host = "127.0.0.1:" + std::to_string(core->port);
    core->origin = "http://" + core->host;

    server->impl_->core = core;
    server->impl_->listener = std::make_shared<Listener>(core, std::move(acceptor));
    server->impl_->listener->run();
    server->impl_->thread = std::thread([core] {
        pthread_setname_np(pthread_self(), "qm-bridge");
        for (;;) {
            try {
                core->ioc.run();
                break;
            } catch (const std::exception& e) {
                qm::log::error("[bridge] handler failed: {}", e.what());
            }
        }
    });
    server->impl_->owner = program_owners().add_blocking(
        "page bridge",
        [weak = std::weak_ptr<Impl>(server->impl_)] {
            if (auto impl = weak.lock()) stop_impl(impl);
        },
        EndStage::Servers);
    return server;
}

uint16_t BridgeServer::port() const { return impl_->core->port; }
std::string BridgeServer::origin() const { return impl_->core->origin; }
std::size_t BridgeServer::session_count() const { return impl_->core->session_count; }

void BridgeServer::send_event(const std::optional<std::string>& label, std::string_view name,
                              std::string_view payload_json) {
    auto core = impl_->core;
    if (!core || core->stopping.stop_requested()) return;
    std::string frame = bridge_event_frame(name, payload_json);
    // The work posted holds the core only weakly: work left in a loop that has ended must not keep the core (and
    // the loop that owns that work) alive.
    net::post(core->ioc, [weak = std::weak_ptr<ServerCore>(core), label, frame = std::move(frame)] {
        auto core = weak.lock();
        if (!core) return;
        for (const auto& session : core->sessions)
            if (!label || session->label() == *label) session->send_event(frame);
    });
}

void BridgeServer::close_sessions(const std::string& label) {
    auto core = impl_->core;
    if (!core || core->stopping.stop_requested()) return;
    net::post(core->ioc, [weak = std::weak_ptr<ServerCore>(core), label] {
        auto core = weak.lock();
        if (!core) return;
        auto sessions = core->sessions;
        for (const auto& session : sessions)
            if (session->label() == label) session->close();
    });
}

namespace {

// Closes the listener and every connection (io thread, or the caller once the loop has ended).
void close_everything(ServerCore& core, Listener& listener) {
    listener.stop();
    auto sessions = core.sessions;
    for (const auto& s : sessions) s->close();
    core.sessions.clear();
    core.session_count = 0;
    auto pending = core.pending;
    for (auto& [key, weak] : pending)
        if (auto c = weak.lock()) c->close_now();
}

}  // namespace

void BridgeServer::stop() { stop_impl(impl_); }

void BridgeServer::stop_impl(const std::shared_ptr<Impl>& impl) {
    std::call_once(impl->stop_once, [impl] {
        auto core = impl->core;
        if (!core) return;
        core->stopping.request_stop();
        net::post(core->ioc, [core, listener = impl->listener] { close_everything(*core, *listener); });
        // The loop runs out of work once every connection has seen its close; stop it if that takes too long.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!core->ioc.stopped() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        core->ioc.stop();
        if (impl->thread.joinable()) impl->thread.join();
        // Whatever the loop did not get to ends here, on this thread, while the context and the core exist: every
        // connection is closed, so its pending operations complete at once and release their sessions, and none
        // is left held by work that would never run.
        close_everything(*core, *impl->listener);
        core->ioc.restart();
        core->ioc.poll();
        impl->listener.reset();
    });
}

}  // namespace qm::framework
