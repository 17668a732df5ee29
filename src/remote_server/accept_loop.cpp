#include "remote_server/server_impl.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "logging/logger.hpp"
#include "platform/close_on_exec.hpp"

namespace qm::remote {

namespace {

// ---------------------------------------------------------------------------------------------------------------
// The accept loop of one listening address.

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
public:
    AcceptLoop(ImplPtr server, std::shared_ptr<tcp::acceptor> acceptor)
        : server_(std::move(server)), acceptor_(std::move(acceptor)), backoff_timer_(*server_->ioc) {}

    void run() { accept_next(); }

private:
    void accept_next() {
        if (server_->stopping.stop_requested()) return;
        acceptor_->async_accept(net::make_strand(*server_->ioc), [self = shared_from_this()](beast::error_code ec,
                                                                                            tcp::socket socket) {
            self->on_accept(ec, std::move(socket));
        });
    }

    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (server_->stopping.stop_requested() || ec == net::error::operation_aborted) {
            if (server_->stopping.stop_requested()) log::info("[remote-input] accept loop shutting down");
            return;
        }
        if (ec) {
            // Out of descriptors or memory: wait before trying again instead of spinning on the same error.
            server_->peer_log.note(PeerLog::Kind::AcceptFailed, "", log::Level::Warn,
                                   fmt::format("[remote-input] accept error: {}", ec.message()));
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
        server_->peer_log.note(PeerLog::Kind::Connected, peer.address().to_string(), log::Level::Info,
                               fmt::format("[remote-input] 收到 TCP 连接，来自 {}", endpoint_text(peer)));
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        platform::set_close_on_exec(socket.native_handle());
        start_connection(server_, std::move(socket), peer);
        accept_next();
    }

    ImplPtr server_;
    std::shared_ptr<tcp::acceptor> acceptor_;
    net::steady_timer backoff_timer_;
    std::chrono::milliseconds backoff_{0};
};

}  // namespace

void start_accept_loop(ImplPtr server, std::shared_ptr<tcp::acceptor> acceptor) {
    std::make_shared<AcceptLoop>(std::move(server), std::move(acceptor))->run();
}

}  // namespace qm::remote
