#include "asr/ws_connection.hpp"

#include "core/clock.hpp"
#include "core/deadline.hpp"
#include "core/error.hpp"
#include "core/process_end.hpp"
#include "core/program_owners.hpp"
#include "net/http_client.hpp"
#include "platform/close_on_exec.hpp"
#include "platform/known_folders.hpp"

#include <utility>  // before asio on g++ 12

#include <pthread.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <variant>

namespace qm::asr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

TextResult<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        out.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        out.tls = false;
        rest = url.substr(5);
    } else {
        return std::unexpected(std::string("URL scheme is not ws or wss: ") + std::string(url));
    }
    const auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (out.target.starts_with("?")) out.target = "/" + out.target;
    if (authority.empty()) return std::unexpected(std::string("empty host"));
    if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string("URL with user info"));
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
        out.host = std::string(authority.substr(1, close - 1));
        authority = authority.substr(close + 1);
        if (authority.starts_with(":")) out.port = std::string(authority.substr(1));
        else if (!authority.empty()) return std::unexpected(std::string("invalid port"));
    } else {
        const auto colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
    }
    if (out.host.empty()) return std::unexpected(std::string("empty host"));
    if (out.port.empty()) out.port = out.tls ? "443" : "80";
    for (char c : out.port)
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid port number"));
    if (std::stoul(out.port) > 65535) return std::unexpected(std::string("invalid port number"));
    return out;
}

namespace {

using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

beast::tcp_stream& lowest(PlainWs& s) { return s.next_layer(); }
beast::tcp_stream& lowest(TlsWs& s) { return s.next_layer().next_layer(); }

struct Outgoing {
    bool close = false;
    bool binary = true;
    std::vector<std::uint8_t> data;
    WsSendDone done;
};

// Everything the network thread touches; kept alive by the handlers that use it.
template <class Stream>
class Session final : public std::enable_shared_from_this<Session<Stream>> {
public:
    template <class... Args>
    explicit Session(asio::io_context& io, Args&&... args) : io_(io), stream_(std::forward<Args>(args)...) {}

    Stream& stream() { return stream_; }

    void start_reading(WsHandlers h) {
        asio::post(io_, [self = this->shared_from_this(), h = std::move(h)]() mutable {
            self->handlers_ = std::move(h);
            self->read_next();
        });
    }
    // The message joins the queue on the caller's thread, so that messages leave in the order of the calls
    // whichever threads make them (a hand-off through the network thread's own queue could reorder a message
    // queued from inside one of its handlers behind a later one from another thread).
    void send(Outgoing out) {
        auto self = this->shared_from_this();
        {
            std::lock_guard lock(queue_mutex_);
            if (!refused_) {
                queue_.push_back(std::move(out));
                asio::post(io_, [self] { self->write_next(); });
                return;
            }
        }
        asio::post(io_, [out = std::move(out)] {
            if (out.done) out.done(std::string("websocket not open"));
        });
    }
    void close() {
        Outgoing c;
        c.close = true;
        send(std::move(c));
        asio::post(io_, [self = this->shared_from_this()] {
            if (self->guard_) return;
            self->guard_.emplace(self->io_, std::chrono::seconds(1));
            self->guard_->async_wait([self](beast::error_code ec) {
                if (!ec) self->tear_down();
            });
        });
    }
    void abort() {
        asio::post(io_, [self = this->shared_from_this()] { self->tear_down(); });
    }

private:
    void tear_down() {
        if (torn_down_) return;
        torn_down_ = true;
        {
            std::lock_guard lock(queue_mutex_);
            refused_ = true;
        }
        beast::error_code ignored;
        lowest(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest(stream_).socket().close(ignored);
        if (guard_) guard_->cancel();
        fail_queue("websocket closed");
    }
    void fail_queue(const std::string& why) {
        std::deque<Outgoing> q;
        {
            std::lock_guard lock(queue_mutex_);
            q.swap(queue_);
        }
        for (auto& o : q)
            if (o.done) o.done(why);
    }
    void write_next() {
        if (torn_down_ || writing_) return;
        // The message in flight leaves the queue, so that a tear-down fails only what has not started.
        std::shared_ptr<Outgoing> current;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) return;
            current = std::make_shared<Outgoing>(std::move(queue_.front()));
            queue_.pop_front();
        }
        auto self = this->shared_from_this();
        auto finish = [self, current](beast::error_code ec) {
            self->writing_ = false;
            if (current->done) current->done(ec ? std::optional<std::string>(ec.message()) : std::nullopt);
        };
        if (closed_) {
            if (current->done) current->done(std::string("websocket closed"));
            write_next();
            return;
        }
        writing_ = true;
        if (current->close) {
            stream_.async_close(ws::close_code::normal, [self, finish](beast::error_code ec) {
                finish(ec);
                self->closed_ = true;
                self->fail_queue("websocket closed");
                if (self->guard_) self->guard_->cancel();
                // Without a reader the close handshake never completes: drop the socket.
                if (!self->reading_) self->tear_down();
            });
            return;
        }
        stream_.binary(current->binary);
        stream_.async_write(asio::buffer(current->data), [self, finish](beast::error_code ec, std::size_t) {
            finish(ec);
            self->write_next();
        });
    }
    void read_next() {
        reading_ = true;
        auto self = this->shared_from_this();
        stream_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
            if (ec) {
                self->reading_ = false;
                auto h = std::move(self->handlers_);
                self->handlers_ = {};
                if (ec == ws::error::closed) {
                    if (h.on_close_frame) h.on_close_frame();
                } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                           self->torn_down_ || ec == asio::error::operation_aborted) {
                    if (h.on_end) h.on_end();
                } else {
                    if (h.on_error) h.on_error(ec.message());
                }
                if (self->closed_) self->tear_down();
                return;
            }
            std::string data = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            const bool binary = self->stream_.got_binary();
            if (self->handlers_.on_message) self->handlers_.on_message(binary, std::move(data));
            self->read_next();
        });
    }

    asio::io_context& io_;
    Stream stream_;
    beast::flat_buffer buffer_;
    WsHandlers handlers_;
    std::mutex queue_mutex_;
    std::deque<Outgoing> queue_;  // under queue_mutex_
    bool refused_ = false;        // under queue_mutex_: torn down, sends fail
    bool writing_ = false;
    bool reading_ = false;
    bool closed_ = false;
    bool torn_down_ = false;
    std::optional<asio::steady_timer> guard_;
};

// The network thread's io_context; outlives every session that runs on it. The thread is a worker of the process's
// lane (run_on_worker), which the end of the program waits for; it runs until the connection's end lets go of the
// work guard and the session's last step is done, or until the end of the program stops it where it stands.
struct Runtime {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    asio::ssl::context tls{asio::ssl::context::tls_client};
    // The network thread has left its loop, or will never enter it (the end of the program waits for it, bounded).
    std::mutex ran_out_mutex;
    std::condition_variable ran_out_cv;
    bool ran_out = false;

    void mark_ran_out() {
        {
            std::lock_guard lock(ran_out_mutex);
            ran_out = true;
        }
        ran_out_cv.notify_all();
    }
};

// Runs the io_context on a worker of the process's lane; a run the lane drops unrun (at its end) has run out too.
void run_network_thread(std::shared_ptr<Runtime> rt) {
    struct Run {
        std::shared_ptr<Runtime> rt;
        ~Run() { rt->mark_ran_out(); }
    };
    std::shared_ptr<Run> run(new Run{std::move(rt)});
    run_on_worker([run] {
        pthread_setname_np(pthread_self(), "asr-websocket");
        run->rt->io.run();
        run->rt->mark_ran_out();
        pthread_setname_np(pthread_self(), "qm-worker");
    });
}

template <class Stream>
class Connection final : public WsConnection {
public:
    Connection(std::shared_ptr<Runtime> rt, std::shared_ptr<Session<Stream>> s)
        : rt_(std::move(rt)), session_(std::move(s)) {
        // At the end of the program the connection is torn down, whoever holds it, and its network loop waited for.
        owner_ = program_owners().add(
            "recognizer connection",
            [rt = rt_, session = session_] {
                session->abort();
                rt->io.stop();
            },
            [rt = rt_](Owners::Deadline deadline) {
                std::unique_lock lock(rt->ran_out_mutex);
                return rt->ran_out_cv.wait_until(lock, deadline, [&] { return rt->ran_out; });
            },
            EndStage::Sessions);
    }
    // Never waits: the socket goes at once, and the network thread ends on its own once its last step has run.
    ~Connection() override {
        owner_.reset();
        session_->abort();
        asio::post(rt_->io, [rt = rt_] { rt->work.reset(); });
    }
    void start_reading(WsHandlers h) override { session_->start_reading(std::move(h)); }
    void send(bool binary, std::vector<std::uint8_t> data, WsSendDone done) override {
        session_->send(Outgoing{false, binary, std::move(data), std::move(done)});
    }
    void close() override { session_->close(); }
    void abort() override { session_->abort(); }

private:
    std::shared_ptr<Runtime> rt_;
    std::shared_ptr<Session<Stream>> session_;
    Owners::Handle owner_;
};

// The host's addresses through the system's resolver, on the calling thread.
TextResult<std::vector<std::string>> system_name_lookup(const std::string& host, const std::string& port) {
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::error_code ec;
    const auto results = resolver.resolve(host, port, ec);
    if (ec) return std::unexpected(ec.message());
    std::vector<std::string> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
    return addresses;
}

template <class Stream>
std::expected<std::shared_ptr<WsConnection>, WsConnectFailure> open_session(
    std::shared_ptr<Runtime> rt, std::shared_ptr<Session<Stream>> session, const WsUrl& url,
    const std::vector<std::pair<std::string, std::string>>& headers, std::size_t max_message, std::stop_token stop,
    WsNameLookup lookup) {
    using Outcome = std::expected<void, WsConnectFailure>;
    const std::chrono::seconds limit = ws_connect_limit();
    Clock& clock = *system_clock();
    const auto deadline = clock.steady_now() + limit;
    const auto ended = [&]() -> std::unexpected<WsConnectFailure> {
        if (stop.stop_requested() || process_end_token().stop_requested())
            return std::unexpected(WsConnectFailure{std::nullopt, "connection cancelled"});
        return std::unexpected(
            WsConnectFailure{std::nullopt, "connect timed out after " + std::to_string(limit.count()) + " s"});
    };

    // The name lookup runs on a worker of its own: a stop or the limit ends the wait at once, whatever the resolver
    // does, and its late answer is dropped.
    if (!lookup) lookup = system_name_lookup;
    WorkerCall<TextResult<std::vector<std::string>>> looking_up(
        [lookup = std::move(lookup), host = url.host, port = url.port](std::stop_token) { return lookup(host, port); },
        stop);
    auto looked_up = looking_up.wait_for(clock, limit);
    if (!looked_up || stop.stop_requested()) return ended();
    if (!*looked_up) return std::unexpected(WsConnectFailure{std::nullopt, looked_up->error()});
    std::vector<tcp::endpoint> endpoints;
    const auto port = static_cast<unsigned short>(std::stoul(url.port));
    for (const auto& text : **looked_up) {
        beast::error_code ec;
        const auto address = asio::ip::make_address(text, ec);
        if (!ec) endpoints.emplace_back(address, port);
    }
    if (endpoints.empty()) return std::unexpected(WsConnectFailure{std::nullopt, "no address for " + url.host});

    auto opening = std::make_shared<Handoff<Outcome>>();
    auto response = std::make_shared<ws::response_type>();
    auto host_header = url.host;
    if ((url.tls && url.port != "443") || (!url.tls && url.port != "80")) host_header += ":" + url.port;

    auto fail = [opening](std::string text, std::optional<unsigned> status = std::nullopt) {
        opening->settle(std::unexpected(WsConnectFailure{status, std::move(text)}));
    };
    auto do_upgrade = [=]() {
        auto& s = session->stream();
        s.read_message_max(max_message);
        s.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
            for (const auto& [n, v] : headers) req.set(n, v);
        }));
        s.async_handshake(*response, host_header, url.target, [=](beast::error_code ec) {
            if (!ec) return (void)opening->settle(Outcome{});
            if (ec == ws::error::upgrade_declined) {
                const unsigned status = response->result_int();
                return fail("HTTP error: " + std::to_string(status) + " " + std::string(response->reason()), status);
            }
            fail(ec.message());
        });
    };
    asio::post(rt->io, [=]() {
        lowest(session->stream()).async_connect(endpoints, [=](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return fail(ec.message());
            platform::set_close_on_exec(lowest(session->stream()).socket().native_handle());
            if constexpr (std::is_same_v<Stream, TlsWs>) {
                auto& tls = session->stream().next_layer();
                if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
                    return fail("TLS server name could not be set");
                tls.set_verify_mode(asio::ssl::verify_peer);
                tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
                tls.async_handshake(asio::ssl::stream_base::client, [=](beast::error_code ec) {
                    if (ec) return fail(ec.message());
                    do_upgrade();
                });
            } else {
                do_upgrade();
            }
        });
    });
    run_network_thread(rt);
    auto conn = std::make_shared<Connection<Stream>>(rt, session);

    const auto left = std::max(Clock::Duration(0), deadline - clock.steady_now());
    const std::optional<Outcome> outcome = opening->wait_for(clock, left, stop);
    if (!outcome || stop.stop_requested()) {
        // The step under way (connect, handshake) ends with the socket; the network thread then ends on its own.
        session->abort();
        return ended();
    }
    if (!*outcome) return std::unexpected(outcome->error());
    return conn;
}

}  // namespace

std::chrono::seconds ws_connect_limit() {
    return platform::env_shortened_limit(kWsConnectLimitVariable, kWsConnectLimit);
}

std::expected<std::shared_ptr<WsConnection>, WsConnectFailure> ws_connect(
    const WsUrl& url, const std::vector<std::pair<std::string, std::string>>& headers, std::size_t max_message,
    std::stop_token stop, WsNameLookup lookup) {
    for (const auto& [n, v] : headers)
        if (!net::is_valid_header_value(v))
            return std::unexpected(WsConnectFailure{std::nullopt, "failed to parse header value"});
    auto rt = std::make_shared<Runtime>();
    if (url.tls) {
        beast::error_code ec;
        rt->tls.set_default_verify_paths(ec);
        if (ec) return std::unexpected(WsConnectFailure{std::nullopt, ec.message()});
        auto session = std::make_shared<Session<TlsWs>>(rt->io, rt->io, rt->tls);
        return open_session<TlsWs>(rt, session, url, headers, max_message, stop, std::move(lookup));
    }
    auto session = std::make_shared<Session<PlainWs>>(rt->io, rt->io);
    return open_session<PlainWs>(rt, session, url, headers, max_message, stop, std::move(lookup));
}

}  // namespace qm::asr
