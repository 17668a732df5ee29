#include "remote_server/server.hpp"

#include "remote_server/tls_context.hpp"

#include <utility>  // before asio on g++ 12

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "logging/logger.hpp"
#include "remote_server/h2_session.hpp"
#include "remote_server/phone_messages.hpp"
#include "remote_server/routes.hpp"

namespace qm::remote {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string endpoint_text(const tcp::endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// A connection that the server can close when it needs room or stops.
struct Closable {
    virtual ~Closable() = default;
    virtual void close_now() = 0;
    // The server stops: a paired phone says so in the log and gets its queued messages out first.
    virtual void shutdown() { close_now(); }
    // The last step of a stop, on the stopping thread once no thread runs the context any more: closes the socket
    // and cancels the timers at once (what is still pending goes with the context).
    virtual void abandon() = 0;
};

// The event listeners of paired phones run on whatever thread emits the event, and take a session for as long as
// they queue a message to it. A stop closes the gate first (waiting for the listeners inside), so that no session
// is held outside the context that owns its socket and timers when that context goes.
struct ListenerGate {
    std::shared_mutex mutex;
    bool closed = false;
};

}  // namespace

struct RemoteServer::Impl : std::enable_shared_from_this<RemoteServer::Impl> {
    ServerOptions options;
    // Destroyed at the end of stop(): what is still pending then (and holds this state) goes with it.
    std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
    net::thread_pool commands{1};
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    std::vector<std::string> listening;  // the addresses of the acceptors
    std::uint16_t port = 0;
    std::atomic<bool> stopped{false};
    std::once_flag stop_once;
    std::unique_ptr<PinLockout> lockout;
    std::shared_ptr<ListenerGate> listener_gate = std::make_shared<ListenerGate>();

    // Connections by the order they arrived in; paired ones are never evicted for room.
    mutable std::mutex connections_mutex;
    std::map<std::uint64_t, std::weak_ptr<Closable>> unpaired;
    std::map<std::uint64_t, std::weak_ptr<Closable>> paired;
    std::uint64_t next_connection = 1;
    std::atomic<std::size_t> open_connections{0};
    std::atomic<std::uint64_t> next_phone{1};

    // Phone sessions of this run, for the shutdown.
    std::mutex sessions_mutex;
    std::list<std::weak_ptr<Closable>> sessions;

    explicit Impl(ServerOptions o) : options(std::move(o)), commands(std::max(1u, options.command_threads)) {}

    std::size_t paired_size() const {
        std::lock_guard lock(connections_mutex);
        return paired.size();
    }
    void register_session(std::weak_ptr<Closable> session) {
        std::lock_guard lock(sessions_mutex);
        std::erase_if(sessions, [](const auto& w) { return w.expired(); });
        sessions.push_back(std::move(session));
    }

    // Registers a new connection, closing the oldest unpaired one when the caps are reached. False when there is
    // no room (every connection is a paired phone).
    bool admit(std::uint64_t& key, std::weak_ptr<Closable> connection) {
        std::vector<std::shared_ptr<Closable>> evicted;
        bool admitted = true;
        {
            std::lock_guard lock(connections_mutex);
            const auto& l = options.limits;
            while (!unpaired.empty() &&
                   (unpaired.size() >= l.max_unpaired || unpaired.size() + paired.size() >= l.max_connections)) {
                auto oldest = unpaired.begin();
                if (auto c = oldest->second.lock()) evicted.push_back(std::move(c));
                unpaired.erase(oldest);
            }
            if (unpaired.size() + paired.size() >= l.max_connections || l.max_unpaired == 0) {
                admitted = false;
            } else {
                key = next_connection++;
                unpaired.emplace(key, std::move(connection));
            }
        }
        for (auto& c : evicted) c->close_now();
        return admitted;
    }
    bool promote(std::uint64_t key, std::weak_ptr<Closable> connection) {
        std::lock_guard lock(connections_mutex);
        if (paired.size() >= options.limits.max_paired) return false;
        unpaired.erase(key);
        paired.emplace(key, std::move(connection));
        return true;
    }
    void forget(std::uint64_t key) {
        std::lock_guard lock(connections_mutex);
        unpaired.erase(key);
        paired.erase(key);
    }
    std::vector<std::shared_ptr<Closable>> live_sessions() {
        std::vector<std::shared_ptr<Closable>> out;
        std::lock_guard lock(sessions_mutex);
        for (auto& w : sessions)
            if (auto s = w.lock()) out.push_back(std::move(s));
        return out;
    }
    std::vector<std::shared_ptr<Closable>> all_connections() {
        std::vector<std::shared_ptr<Closable>> out;
        std::lock_guard lock(connections_mutex);
        for (auto* m : {&unpaired, &paired})
            for (auto& [k, w] : *m)
                if (auto c = w.lock()) out.push_back(std::move(c));
        return out;
    }

    bool host_allowed(std::string_view host) const;
    bool origin_allowed(std::string_view origin) const;
};

bool RemoteServer::Impl::host_allowed(std::string_view host) const {
    // "name:port" or "[v6]:port"; the port, when given, must be ours.
    std::string_view name = host;
    std::string_view port_text;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port_text = rest.substr(1);
        }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port_text = host.substr(colon + 1);
    }
    if (!port_text.empty() && port_text != std::to_string(port)) return false;
    for (const auto& allowed : options.host_names)
        if (allowed.size() == name.size() &&
            std::equal(allowed.begin(), allowed.end(), name.begin(),
                       [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
            return true;
    return false;
}

bool RemoteServer::Impl::origin_allowed(std::string_view origin) const {
    constexpr std::string_view scheme = "https://";
    if (!origin.starts_with(scheme)) return false;
    std::string_view host = origin.substr(scheme.size());
    if (host.empty() || host.find('/') != std::string_view::npos) return false;
    // The server's own origin always names the port (it is never the default 443 here unless it is ours).
    if (host.find(':') == std::string_view::npos && !(host.front() == '[')) return port == 443 && host_allowed(host);
    return host_allowed(host);
}

namespace {

using ImplPtr = std::shared_ptr<RemoteServer::Impl>;

// ---------------------------------------------------------------------------------------------------------------
// A paired (or pairing) phone on the WebSocket.

class PhoneSession : public Closable, public std::enable_shared_from_this<PhoneSession> {
public:
    PhoneSession(ImplPtr server, TlsStream&& stream, tcp::endpoint peer, std::uint64_t key)
        : server_(std::move(server)),
          ws_(std::move(stream)),
          peer_(std::move(peer)),
          key_(key),
          timer_(ws_.get_executor()),
          ping_timer_(ws_.get_executor()),
          command_strand_(net::make_strand(server_->commands.get_executor())) {
        server_->open_connections++;
    }
    ~PhoneSession() override { server_->open_connections--; }

    void close_now() override {
        net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->end("", false); });
    }

    void run(http::request<http::string_body> req) {
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout opt{};
        opt.handshake_timeout = server_->options.limits.handshake_timeout;
        opt.idle_timeout = websocket::stream_base::none();
        opt.keep_alive_pings = false;
        ws_.set_option(opt);
        ws_.read_message_max(server_->options.limits.max_hello_bytes);
        ws_.auto_fragment(false);
        ws_.control_callback([weak = weak_from_this()](websocket::frame_type, beast::string_view) {
            if (auto self = weak.lock()) self->last_frame_ = Clock::now();
        });
        log::info("[remote-input] WS 已升级：手机已通过 wss 接入（TLS/证书 OK）");
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->drop();
            self->await_hello();
        });
    }

private:
    // -- pairing
    void await_hello() {
        timer_.expires_after(server_->options.limits.pairing_timeout);
        timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock(); self && !self->paired_) self->drop();
        });
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_hello(ec);
        });
    }

    void on_hello(beast::error_code ec) {
        timer_.cancel();
        if (ec || closed_ || !ws_.got_text()) return drop();
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        const std::string address = peer_.address().to_string();
        const RemotePinVerdict verdict = server_->lockout->check(text, server_->options.pin, address, Clock::now());
        if (verdict != RemotePinVerdict::Accepted) {
            if (verdict == RemotePinVerdict::Locked)
                log::warn("[remote-input] 配对已锁定（连续错误过多），已拒绝");
            else
                log::warn("[remote-input] 配对码错误，已拒绝");
            auto reply = std::make_shared<std::string>(auth_refused_message(verdict == RemotePinVerdict::Locked));
            // A peer that does not take the answer is dropped all the same.
            timer_.expires_after(server_->options.limits.write_timeout);
            timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
                if (ec) return;
                if (auto self = weak.lock()) self->drop();
            });
            ws_.text(true);
            ws_.async_write(net::buffer(*reply), [self = shared_from_this(), reply](beast::error_code, std::size_t) {
                self->drop();
            });
            return;
        }
        if (!server_->promote(key_, weak_from_this())) {
            log::warn("[remote-input] too many paired phones; refusing one more");
            return drop();
        }
        paired_ = true;
        phone_ = server_->next_phone++;
        log::info("[remote-input] 配对成功，进入录音会话");
        ws_.read_message_max(server_->options.limits.max_message_bytes);
        send(auth_accepted_message());
        auto dictation = server_->options.dictation;
        if (dictation) {
            std::weak_ptr<PhoneSession> weak = shared_from_this();
            const PhoneId phone = phone_;
            auto gate = server_->listener_gate;
            capsule_listener_ = dictation->listen("capsule:state", [weak, phone, dictation, gate](std::string_view payload) {
                if (!dictation->owns_dictation(phone)) return;
                std::shared_lock open(gate->mutex);
                if (gate->closed) return;
                auto self = weak.lock();
                if (!self) return;
                for (auto& text : capsule_state_to_phone_messages(payload)) self->post_send(std::move(text));
            });
            result_listener_ = dictation->listen("remote:result", [weak, phone, dictation, gate](std::string_view payload) {
                if (!dictation->owns_dictation(phone)) return;
                std::shared_lock open(gate->mutex);
                if (gate->closed) return;
                auto self = weak.lock();
                if (!self) return;
                if (auto text = remote_result_to_phone_message(payload)) self->post_send(std::move(*text));
            });
        }
        last_frame_ = Clock::now();
        tick();  // the first ping goes out at once
        read_next();
    }

    // -- the paired loop
    void read_next() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (closed_) return;
        last_frame_ = Clock::now();
        if (ec) return end("", false);
        auto data = buffer_.data();
        if (!ws_.got_text()) {
            if (audio_message_taken(data.size()) && server_->options.dictation) {
                std::span<const std::uint8_t> pcm(static_cast<const std::uint8_t*>(data.data()), data.size());
                // The begin runs on a command thread: the first frames wait until it has run instead of being lost.
                std::lock_guard lock(early_->mutex);
                if (early_->starting) {
                    if (early_->audio.size() + pcm.size() <= kMaxEarlyAudio)
                        early_->audio.insert(early_->audio.end(), pcm.begin(), pcm.end());
                } else {
                    server_->options.dictation->push_audio(pcm);
                }
            }
            buffer_.consume(buffer_.size());
            return read_next();
        }
        std::string text = beast::buffers_to_string(data);
        buffer_.consume(buffer_.size());
        handle_command(read_phone_command(text));
        read_next();
    }

    void handle_command(const PhoneCommand& command) {
        auto dictation = server_->options.dictation;
        if (!dictation) return;
        // The dictation steps wait (network, model, typing): they run in this session's order on the command
        // threads, while the session keeps reading audio and answering pings.
        std::weak_ptr<PhoneSession> weak = shared_from_this();
        const PhoneId phone = phone_;
        switch (command.kind) {
            case PhoneCommand::Kind::Start:
                log::info("[remote-input] 收到「开始录音」");
                {
                    std::lock_guard lock(early_->mutex);
                    early_->starting = true;
                }
                net::post(command_strand_, [dictation, weak, phone, early = early_] {
                    auto begun = dictation->begin(phone);
                    if (!begun) log::warn("[remote-input] 开始录音被拒：{}", begun.error());
                    {
                        // Before any later command of this phone (a quick stop): the audio that came meanwhile
                        // goes out first, in its order; frames arriving now wait for the lock and follow it.
                        std::lock_guard lock(early->mutex);
                        early->starting = false;
                        if (begun) {
                            for (std::size_t at = 0; at < early->audio.size(); at += kMaxAudioMessage) {
                                const std::size_t n = std::min(kMaxAudioMessage, early->audio.size() - at);
                                dictation->push_audio(std::span<const std::uint8_t>(early->audio.data() + at, n));
                            }
                        }
                        early->audio.clear();
                    }
                    if (!begun)
                        if (auto self = weak.lock()) self->post_send(busy_message(begun.error()));
                });
                return;
            case PhoneCommand::Kind::Stop:
                log::info("[remote-input] 收到「结束录音」");
                net::post(command_strand_, [dictation] { dictation->stop(); });
                return;
            case PhoneCommand::Kind::Cancel:
                net::post(command_strand_, [dictation] { dictation->cancel(); });
                return;
            case PhoneCommand::Kind::SetInsert:
                (void)dictation->set_insert(command.insert);
                log::info("[remote-input] 电脑落字开关 = {}", command.insert ? "true" : "false");
                return;
            case PhoneCommand::Kind::Ignored:
                return;
        }
    }

    void tick() {
        if (closed_) return;
        const auto& l = server_->options.limits;
        if (Clock::now() - last_frame_ > l.silence_limit) {
            log::info("[remote-input] 连接 {}s 无上行（含 Pong），按半开死链断开",
                      std::chrono::duration_cast<std::chrono::seconds>(l.silence_limit).count());
            return end("", true);
        }
        if (!ping_in_flight_) {
            ping_in_flight_ = true;
            ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) {
                self->ping_in_flight_ = false;
                if (ec) self->end("", false);
            });
        }
        ping_timer_.expires_after(l.ping_period);
        ping_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->tick();
        });
    }

    // -- the outgoing queue
public:
    // From any thread: queue a text for the phone (dropped once the session ended).
    void post_send(std::string text) {
        net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            self->send(std::move(text));
        });
    }
    void shutdown() override {
        net::dispatch(ws_.get_executor(), [self = shared_from_this()] {
            if (self->paired_ && !self->closed_) log::info("[remote-input] 服务关停，断开存量手机连接");
            self->end("", true);
        });
    }
    void abandon() override { drop(); }

private:
    void send(std::string text) {
        if (closed_ || ending_) return;
        const auto& l = server_->options.limits;
        if (queue_.size() >= l.max_queued_messages || queued_bytes_ + text.size() > l.max_queued_bytes) {
            log::warn("[remote-input] a phone does not read its messages; closing its session");
            return end("", false);
        }
        queued_bytes_ += text.size();
        queue_.push_back(std::move(text));
        if (!writing_) write_next();
    }

    void write_next() {
        if (queue_.empty() || closed_) return;
        // No deadline of its own: a phone that stops reading stops answering pings too, and the silence limit
        // ends its session (the queue cap ends it sooner when messages pile up).
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (self->closed_) return;
            if (ec) return self->end("", false);
            self->queued_bytes_ -= self->queue_.front().size();
            self->queue_.pop_front();
            if (!self->queue_.empty()) return self->write_next();
            if (self->ending_) self->finish();
        });
    }

    // Ends a paired session: the listeners go, a dictation this phone began is cancelled and, when the link
    // still works, what is queued (a result, say) goes out first.
    void end(std::string_view, bool flush) {
        if (closed_ || ending_) return;
        if (!paired_) return drop();
        ending_ = true;
        log::info("[remote-input] WS 连接已关闭");
        auto dictation = server_->options.dictation;
        if (dictation) {
            if (capsule_listener_) dictation->unlisten(capsule_listener_);
            if (result_listener_) dictation->unlisten(result_listener_);
            capsule_listener_ = result_listener_ = 0;
            const PhoneId phone = phone_;
            net::post(command_strand_, [dictation, phone] { dictation->session_ended(phone); });
        }
        ping_timer_.cancel();
        if (flush && !queue_.empty()) {
            timer_.expires_after(server_->options.limits.flush_timeout);
            timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
                if (ec) return;
                if (auto self = weak.lock()) self->finish();
            });
            if (!writing_) write_next();
            return;
        }
        finish();
    }

    void finish() {
        if (closed_) return;
        drop();
    }

    // Closes without a close handshake.
    void drop() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        ping_timer_.cancel();
        queue_.clear();
        queued_bytes_ = 0;
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        server_->forget(key_);
        if (server_->options.dictation && paired_ && (capsule_listener_ || result_listener_)) {
            server_->options.dictation->unlisten(capsule_listener_);
            server_->options.dictation->unlisten(result_listener_);
        }
    }

    ImplPtr server_;
    websocket::stream<TlsStream> ws_;
    tcp::endpoint peer_;
    std::uint64_t key_;
    net::steady_timer timer_;
    net::steady_timer ping_timer_;
    net::strand<net::thread_pool::executor_type> command_strand_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    static constexpr std::size_t kMaxEarlyAudio = 320000;  // 10 s of 16 kHz 16-bit mono
    // Audio received while a begin is running, shared with the command thread that runs it.
    struct EarlyAudio {
        std::mutex mutex;
        bool starting = false;
        std::vector<std::uint8_t> audio;
    };
    std::shared_ptr<EarlyAudio> early_ = std::make_shared<EarlyAudio>();
    bool writing_ = false;
    bool ping_in_flight_ = false;
    bool paired_ = false;
    bool ending_ = false;
    bool closed_ = false;
    PhoneId phone_ = 0;
    std::uint64_t capsule_listener_ = 0;
    std::uint64_t result_listener_ = 0;
    Clock::time_point last_frame_ = Clock::now();
};

// ---------------------------------------------------------------------------------------------------------------
// One accepted TCP connection: TLS, then HTTP/2 with prior knowledge or HTTP/1.1.

class Connection : public Closable, public std::enable_shared_from_this<Connection> {
public:
    Connection(ImplPtr server, tcp::socket&& socket, tcp::endpoint peer)
        : server_(std::move(server)), stream_(std::move(socket), server_->options.tls->context), peer_(std::move(peer)) {}
    ~Connection() override {
        if (key_ && !handed_over_) server_->forget(key_);
        server_->open_connections--;
    }

    void close_now() override {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            beast::get_lowest_layer(self->stream_).socket().close(ec);
        });
    }
    void abandon() override {
        if (handed_over_) return;  // the stream is the session's now
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().close(ec);
    }

    void run() {
        server_->open_connections++;
        if (!server_->admit(key_, weak_from_this())) {
            beast::error_code ec;
            beast::get_lowest_layer(stream_).socket().close(ec);
            return;
        }
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->handshake(); });
    }

private:
    void handshake() {
        beast::get_lowest_layer(stream_).expires_after(server_->options.limits.handshake_timeout);
        stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
            if (ec) {
                log::warn("[remote-input] 来自 {} 的 TLS 握手失败（证书没被接受）：{}", endpoint_text(self->peer_),
                          ec.message());
                beast::error_code ignored;
                beast::get_lowest_layer(self->stream_).socket().close(ignored);
                return;
            }
            self->sniff();
        });
    }

    // Reads until the bytes can be told apart: the HTTP/2 preface, or anything else (HTTP/1.1).
    void sniff() {
        beast::get_lowest_layer(stream_).expires_after(server_->options.limits.request_timeout);
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->close();
            self->buffer_.commit(n);
            std::string_view seen(static_cast<const char*>(self->buffer_.data().data()), self->buffer_.size());
            const std::size_t compare = std::min(seen.size(), kPreface.size());
            if (seen.substr(0, compare) == kPreface.substr(0, compare)) {
                if (seen.size() < kPreface.size()) return self->sniff();
                return self->serve_h2();
            }
            self->read_request();
        });
    }

    void serve_h2() {
        auto server = server_;
        h2_ = std::make_unique<H2Session>([server](std::string_view method, std::string_view path) {
            const std::string locale = server->options.dictation ? server->options.dictation->locale() : "zh-CN";
            return route_request(method, path, RouteContext{locale, server->options.certificate.cert_der});
        });
        std::string_view first(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        const bool ok = h2_->receive(first);
        buffer_.consume(buffer_.size());
        if (!ok) return close();
        h2_step();
    }

    // Sends what the HTTP/2 session has to send, then reads the next bytes; one request's time limit applies to
    // every wait, so an idle HTTP/2 connection ends like an idle HTTP/1.1 one.
    void h2_step() {
        auto out = std::make_shared<std::string>(h2_->take_output());
        if (!out->empty()) {
            beast::get_lowest_layer(stream_).expires_after(server_->options.limits.write_timeout);
            net::async_write(stream_, net::buffer(*out), [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
                if (ec) return self->close();
                self->h2_step();
            });
            return;
        }
        if (!h2_->alive()) return close();
        beast::get_lowest_layer(stream_).expires_after(server_->options.limits.request_timeout);
        stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->close();
            self->buffer_.commit(n);
            std::string_view bytes(static_cast<const char*>(self->buffer_.data().data()), self->buffer_.size());
            const bool ok = self->h2_->receive(bytes);
            self->buffer_.consume(self->buffer_.size());
            if (!ok) {
                (void)self->h2_->take_output();
                return self->close();
            }
            self->h2_step();
        });
    }

    void read_request() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_->options.limits.max_header_bytes));
        parser_->body_limit(server_->options.limits.max_body_bytes);
        beast::get_lowest_layer(stream_).expires_after(server_->options.limits.request_timeout);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec == http::error::body_limit || ec == http::error::header_limit)
                return self->respond_plain(http::status::payload_too_large, false);
            if (ec) return self->close();
            self->handle(self->parser_->release());
        });
    }

    void handle(http::request<http::string_body> req) {
        const std::string_view method(req.method_string().data(), req.method_string().size());
        const std::string_view target(req.target().data(), req.target().size());
        const std::string locale = server_->options.dictation ? server_->options.dictation->locale() : "zh-CN";
        RouteResponse route = route_request(method, target, RouteContext{locale, server_->options.certificate.cert_der});
        if (route.websocket) return upgrade(std::move(req));

        http::response<http::string_body> res{static_cast<http::status>(route.status), req.version()};
        if (route.allow_get_head) res.set(http::field::allow, "GET, HEAD");
        if (!route.content_type.empty()) res.set(http::field::content_type, route.content_type);
        res.keep_alive(req.keep_alive());
        if (req.method() == http::verb::head) {
            res.content_length(route.body.size());
        } else {
            res.body() = std::move(route.body);
            res.prepare_payload();
        }
        send(std::move(res));
    }

    void upgrade(http::request<http::string_body> req) {
        if (!websocket::is_upgrade(req)) return respond_plain(http::status::bad_request, false);
        const std::string_view host(req[http::field::host].data(), req[http::field::host].size());
        if (!server_->host_allowed(host)) {
            log::warn("[remote-input] WebSocket from {} refused: foreign Host", endpoint_text(peer_));
            return respond_plain(http::status::forbidden, false);
        }
        if (req.find(http::field::origin) != req.end()) {
            const std::string_view origin(req[http::field::origin].data(), req[http::field::origin].size());
            if (!server_->origin_allowed(origin)) {
                log::warn("[remote-input] WebSocket from {} refused: foreign Origin", endpoint_text(peer_));
                return respond_plain(http::status::forbidden, false);
            }
        }
        handed_over_ = true;
        auto session = std::make_shared<PhoneSession>(server_, std::move(stream_), peer_, key_);
        {
            // The connection's place in the table goes to the session.
            std::lock_guard lock(server_->connections_mutex);
            if (auto it = server_->unpaired.find(key_); it != server_->unpaired.end()) it->second = session;
        }
        server_->register_session(session);
        session->run(std::move(req));
    }

    void respond_plain(http::status status, bool keep_alive) {
        http::response<http::string_body> res{status, 11};
        res.keep_alive(keep_alive);
        res.prepare_payload();
        send(std::move(res));
    }

    void send(http::response<http::string_body>&& res) {
        auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
        beast::get_lowest_layer(stream_).expires_after(server_->options.limits.write_timeout);
        http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
            if (ec || !sp->keep_alive()) return self->close();
            self->read_request();
        });
    }

    void close() {
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream_).socket().close(ec);
    }

    ImplPtr server_;
    TlsStream stream_;
    tcp::endpoint peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::unique_ptr<H2Session> h2_;
    std::uint64_t key_ = 0;
    bool handed_over_ = false;
};

// ---------------------------------------------------------------------------------------------------------------
// The accept loop of one listening address.

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
public:
    AcceptLoop(ImplPtr server, std::shared_ptr<tcp::acceptor> acceptor)
        : server_(std::move(server)), acceptor_(std::move(acceptor)), backoff_timer_(*server_->ioc) {}

    void run() { accept_next(); }

private:
    void accept_next() {
        if (server_->stopped) return;
        acceptor_->async_accept(net::make_strand(*server_->ioc), [self = shared_from_this()](beast::error_code ec,
                                                                                            tcp::socket socket) {
            self->on_accept(ec, std::move(socket));
        });
    }

    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (server_->stopped || ec == net::error::operation_aborted) {
            if (server_->stopped) log::info("[remote-input] accept loop shutting down");
            return;
        }
        if (ec) {
            // Out of descriptors or memory: wait before trying again instead of spinning on the same error.
            log::warn("[remote-input] accept error: {}", ec.message());
            backoff_ = backoff_.count() == 0 ? server_->options.limits.accept_backoff_min
                                             : std::min(backoff_ * 2, server_->options.limits.accept_backoff_max);
            backoff_timer_.expires_after(backoff_);
            backoff_timer_.async_wait([self = shared_from_this()](beast::error_code) { self->accept_next(); });
            return;
        }
        backoff_ = {};
        beast::error_code peer_ec;
        tcp::endpoint peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) return accept_next();
        log::info("[remote-input] 收到 TCP 连接，来自 {}", endpoint_text(peer));
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Connection>(server_, std::move(socket), peer)->run();
        accept_next();
    }

    ImplPtr server_;
    std::shared_ptr<tcp::acceptor> acceptor_;
    net::steady_timer backoff_timer_;
    std::chrono::milliseconds backoff_{0};
};

}  // namespace

RemoteServer::RemoteServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteServer::~RemoteServer() { stop(); }

std::expected<std::unique_ptr<RemoteServer>, BindFailure> RemoteServer::start(ServerOptions options) {
    if (!options.tls) return std::unexpected(BindFailure{"tls cert: no configuration"});
    if (options.bind_addresses.empty()) options.bind_addresses.push_back("127.0.0.1");
    auto impl = std::make_shared<Impl>(std::move(options));
    impl->lockout = std::make_unique<PinLockout>(Clock::now(), impl->options.trusted);

    std::uint16_t port = impl->options.port;
    for (std::size_t i = 0; i < impl->options.bind_addresses.size(); ++i) {
        const std::string& address_text = impl->options.bind_addresses[i];
        beast::error_code ec;
        auto address = net::ip::make_address_v4(address_text, ec);
        if (ec) {
            if (i == 0) return std::unexpected(BindFailure{"bind: " + ec.message()});
            continue;
        }
        auto acceptor = std::make_shared<tcp::acceptor>(*impl->ioc);
        tcp::endpoint endpoint(address, port);
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            if (ec == net::error::address_in_use) {
                for (auto& a : impl->acceptors) a->close(ec);
                return std::unexpected(BindFailure{"port-in-use"});
            }
            if (i == 0) return std::unexpected(BindFailure{"bind: " + ec.message()});
            log::warn("[remote-input] cannot listen on {}: {}", address_text, ec.message());
            continue;
        }
        if (port == 0) {
            beast::error_code local_ec;
            auto local = acceptor->local_endpoint(local_ec);
            port = local_ec ? impl->options.port : local.port();
        }
        impl->acceptors.push_back(std::move(acceptor));
        impl->listening.push_back(address.to_string());
    }
    impl->port = port;
    for (auto& acceptor : impl->acceptors) std::make_shared<AcceptLoop>(impl, acceptor)->run();
    const unsigned threads = std::max(1u, impl->options.io_threads);
    for (unsigned i = 0; i < threads; ++i) {
        impl->threads.emplace_back([impl_raw = impl.get()] {
            pthread_setname_np(pthread_self(), "qm-remote-input");
            for (;;) {
                try {
                    impl_raw->ioc->run();
                    break;
                } catch (const std::exception& e) {
                    log::error("[remote-input] handler failed: {}", e.what());
                }
            }
        });
    }
    return std::unique_ptr<RemoteServer>(new RemoteServer(std::move(impl)));
}

std::uint16_t RemoteServer::port() const { return impl_->port; }
const std::vector<std::string>& RemoteServer::listen_addresses() const { return impl_->listening; }
std::size_t RemoteServer::connection_count() const { return impl_->open_connections; }
std::size_t RemoteServer::paired_count() const {
    std::lock_guard lock(impl_->connections_mutex);
    return impl_->paired.size();
}
const PinLockout& RemoteServer::lockout() const { return *impl_->lockout; }

void RemoteServer::stop() {
    auto impl = impl_;
    std::call_once(impl->stop_once, [impl] {
        impl->stopped = true;
        // The port is free when stop() returns.
        auto closed = std::make_shared<std::promise<void>>();
        auto acceptors_closed = closed->get_future();
        net::post(*impl->ioc, [impl, closed] {
            beast::error_code ec;
            for (auto& a : impl->acceptors) a->close(ec);
            closed->set_value();
        });
        acceptors_closed.wait_for(std::chrono::seconds(2));
        // The sessions are held here only while they are told: a session lives on its context, and must never
        // end after it.
        for (auto& s : impl->live_sessions()) s->shutdown();
        // Paired phones get their queued messages out (bounded by the flush time); then everything closes.
        auto deadline = Clock::now() + impl->options.limits.flush_timeout + std::chrono::milliseconds(200);
        while (impl->paired_size() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (auto& c : impl->all_connections()) c->close_now();
        deadline = Clock::now() + std::chrono::seconds(2);
        while (impl->open_connections > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        impl->ioc->stop();
        for (auto& t : impl->threads)
            if (t.joinable()) t.join();
        impl->commands.join();
        // No listener may take a session from now on; one that holds one now is waited for.
        {
            std::unique_lock closing(impl->listener_gate->mutex);
            impl->listener_gate->closed = true;
        }
        // Nothing runs the context any more: a session or connection that has not ended yet (a stalled peer) is
        // ended here, and whatever is still pending (holding the last references) goes with the context.
        {
            auto left = impl->all_connections();
            for (auto& s : impl->live_sessions()) left.push_back(std::move(s));
            for (auto& c : left) c->abandon();
        }
        impl->acceptors.clear();
        impl->ioc.reset();
    });
}

}  // namespace qm::remote
