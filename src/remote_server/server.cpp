#include "remote_server/server_impl.hpp"

#include <boost/asio/post.hpp>

#include <future>
#include <thread>

#include "logging/logger.hpp"
#include "platform/close_on_exec.hpp"

namespace qm::remote {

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

RemoteServer::RemoteServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteServer::~RemoteServer() { stop(); }

std::expected<std::unique_ptr<RemoteServer>, BindFailure> RemoteServer::start(ServerOptions options) {
    if (!options.tls) return std::unexpected(BindFailure{"tls cert: no configuration"});
    if (!options.run_step) return std::unexpected(BindFailure{"no lane for the phones' dictation steps"});
    if (!options.clock) options.clock = system_clock();
    if (options.bind_addresses.empty()) options.bind_addresses.push_back("127.0.0.1");
    auto impl = std::make_shared<Impl>(std::move(options));
    if (!impl->options.pin_budget)
        impl->options.pin_budget = std::make_shared<DailyPinBudget>(nullptr, impl->options.clock);
    impl->lockout = std::make_unique<PinLockout>(impl->options.clock->steady_now(), impl->options.trusted,
                                                 impl->options.pin_budget);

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
        platform::set_close_on_exec(acceptor->native_handle());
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
    for (auto& acceptor : impl->acceptors) start_accept_loop(impl, acceptor);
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
    return impl_->connections.paired_size();
}
const PinLockout& RemoteServer::lockout() const { return *impl_->lockout; }

void RemoteServer::stop() {
    auto impl = impl_;
    std::call_once(impl->stop_once, [impl] {
        impl->stopping.request_stop();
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
        for (auto& s : impl->connections.live_sessions()) s->shutdown();
        // Paired phones get their queued messages out (bounded by the flush time); then everything closes.
        auto deadline = Clock::now() + impl->options.limits.flush_timeout + std::chrono::milliseconds(200);
        while (impl->connections.paired_size() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (auto& c : impl->connections.all_connections()) c->close_now();
        if (impl->options.test_hooks.connections_closed) impl->options.test_hooks.connections_closed();
        deadline = Clock::now() + std::chrono::seconds(2);
        while (impl->open_connections > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        impl->ioc->stop();
        for (auto& t : impl->threads)
            if (t.joinable()) t.join();
        // A dictation step under way may wait on the network for a long time: it is never waited for here. What is
        // queued behind it was dropped when the stop began, and the step itself ends on its lane.
        // No listener or command step may take a session from now on; one that holds one now is waited for.
        {
            std::unique_lock closing(impl->listener_gate->mutex);
            impl->listener_gate->closed = true;
        }
        // The dictation a phone of this run began ends with the run (a start still waiting is cancelled), here,
        // since its own end step may never run (dropped, or behind a step that waits on the network).
        if (impl->options.dictation)
            for (PhoneId phone : impl->unended_phones->take()) impl->options.dictation->session_ended(phone);
        // Nothing runs the context any more: a session or connection that has not ended yet (a stalled peer) is
        // ended here, and whatever is still pending (holding the last references) goes with the context.
        {
            auto left = impl->connections.all_connections();
            for (auto& s : impl->connections.live_sessions()) left.push_back(std::move(s));
            for (auto& c : left) c->abandon();
        }
        impl->acceptors.clear();
        impl->ioc.reset();
        impl->peer_log.flush();
    });
}

}  // namespace qm::remote

