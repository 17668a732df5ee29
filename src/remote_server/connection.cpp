#include "remote_server/server_impl.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>

#include "logging/logger.hpp"
#include "remote_server/h2_session.hpp"
#include "remote_server/routes.hpp"

namespace qm::remote {

namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// ---------------------------------------------------------------------------------------------------------------
// One accepted TCP connection: TLS, then HTTP/2 with prior knowledge or HTTP/1.1.

class Connection : public Closable, public std::enable_shared_from_this<Connection> {
public:
    Connection(ImplPtr server, tcp::socket&& socket, tcp::endpoint peer)
        : server_(std::move(server)),
          strand_(socket.get_executor()),
          stream_(std::move(socket), server_->options.tls->context),
          peer_(std::move(peer)) {}
    ~Connection() override {
        if (key_ && !handed_over_) server_->connections.forget(key_);
        server_->open_connections--;
    }

    // From any thread (the stop, an eviction for room): the stream is touched on its strand only, where it is
    // either still this connection's or already the phone session's, which then takes the close.
    void close_now() override {
        net::post(strand_, [self = shared_from_this()] {
            if (self->handed_over_) {
                if (auto session = self->session_.lock()) session->close_now();
                return;
            }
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
        if (!server_->connections.admit(key_, weak_from_this())) {
            beast::error_code ec;
            beast::get_lowest_layer(stream_).socket().close(ec);
            return;
        }
        net::dispatch(strand_, [self = shared_from_this()] { self->handshake(); });
    }

private:
    void handshake() {
        beast::get_lowest_layer(stream_).expires_after(server_->options.limits.handshake_timeout);
        stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
            if (ec) {
                self->server_->peer_log.note(
                    PeerLog::Kind::HandshakeFailed, self->peer_.address().to_string(), log::Level::Warn,
                    fmt::format("[remote-input] 来自 {} 的 TLS 握手失败（证书没被接受）：{}", endpoint_text(self->peer_),
                                ec.message()));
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
            const std::string locale = server->locale();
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
        const std::string locale = server_->locale();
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
            server_->peer_log.note(PeerLog::Kind::ForeignHost, peer_.address().to_string(), log::Level::Warn,
                                   fmt::format("[remote-input] WebSocket from {} refused: foreign Host",
                                               endpoint_text(peer_)));
            return respond_plain(http::status::forbidden, false);
        }
        if (req.find(http::field::origin) != req.end()) {
            const std::string_view origin(req[http::field::origin].data(), req[http::field::origin].size());
            if (!server_->origin_allowed(origin)) {
                server_->peer_log.note(PeerLog::Kind::ForeignOrigin, peer_.address().to_string(), log::Level::Warn,
                                       fmt::format("[remote-input] WebSocket from {} refused: foreign Origin",
                                                   endpoint_text(peer_)));
                return respond_plain(http::status::forbidden, false);
            }
        }
        if (server_->options.test_hooks.before_hand_over) server_->options.test_hooks.before_hand_over();
        // The session takes the stream and the connection's place in the tables in one step, on this strand: a
        // close posted here meanwhile finds the stream handed over and goes to the session.
        handed_over_ = true;
        session_ = start_phone_session(server_, stream_, peer_, key_, std::move(req));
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
    net::any_io_executor strand_;  // the socket's strand: everything that touches the stream runs on it
    TlsStream stream_;
    tcp::endpoint peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::unique_ptr<H2Session> h2_;
    std::uint64_t key_ = 0;
    bool handed_over_ = false;  // on the strand: the stream is the phone session's
    std::weak_ptr<Closable> session_;
};

}  // namespace

void start_connection(ImplPtr server, tcp::socket&& socket, tcp::endpoint peer) {
    std::make_shared<Connection>(std::move(server), std::move(socket), std::move(peer))->run();
}

}  // namespace qm::remote
