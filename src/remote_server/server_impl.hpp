#pragma once
// The state of one server run, shared by its parts (one file each): the accept loop (accept_loop.cpp), the
// connection (connection.cpp: TLS, HTTP/1.1 and HTTP/2), the phone session (phone_session.cpp: the paired
// WebSocket) and the connection tables (connection_table.cpp); server.cpp starts and stops the run. Heavy (Asio and
// Beast): include it only in the server's .cpp files.
#include "remote_server/server.hpp"

#include "remote_server/tls_context.hpp"

#include <utility>  // before asio on g++ 12

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "remote_server/connection_table.hpp"
#include "remote_server/peer_log.hpp"

namespace qm::remote {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

inline std::string endpoint_text(const tcp::endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The event listeners of paired phones run on whatever thread emits the event, and the phones' dictation steps on
// the owner's lane; each takes a session only for as long as it queues a message to it. A stop closes the gate
// first (waiting for those inside), so that no session is held outside the context that owns its socket and timers
// when that context goes.
struct ListenerGate {
    std::shared_mutex mutex;
    bool closed = false;
};

// The paired phones of one run whose end has not reached the dictation yet. A stop ends the dictation of each one
// itself, since the step that would do it may be dropped or queued behind one that waits on the network. A start step
// that began a dictation for a phone no longer held here came after that end, and ends the dictation itself.
class UnendedPhones {
public:
    void add(PhoneId phone) {
        std::lock_guard lock(mutex_);
        phones_.push_back(phone);
    }
    void remove(PhoneId phone) {
        std::lock_guard lock(mutex_);
        std::erase(phones_, phone);
    }
    std::vector<PhoneId> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(phones_, {});
    }
    bool holds(PhoneId phone) const {
        std::lock_guard lock(mutex_);
        return std::find(phones_.begin(), phones_.end(), phone) != phones_.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<PhoneId> phones_;
};

struct RemoteServer::Impl : std::enable_shared_from_this<RemoteServer::Impl> {
    ServerOptions options;
    // The lines that peers cause before pairing, bounded.
    PeerLog peer_log{options.clock};
    // Destroyed at the end of stop(): what is still pending then (and holds this state) goes with it.
    std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
    std::shared_ptr<UnendedPhones> unended_phones = std::make_shared<UnendedPhones>();
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    std::vector<std::string> listening;  // the addresses of the acceptors
    std::uint16_t port = 0;
    std::stop_source stopping;  // stop() has begun: the accept loops end, the phones' steps not begun are dropped
    std::once_flag stop_once;
    std::unique_ptr<PinLockout> lockout;
    std::shared_ptr<ListenerGate> listener_gate = std::make_shared<ListenerGate>();
    ConnectionTable connections{options.limits};
    std::atomic<std::size_t> open_connections{0};

    explicit Impl(ServerOptions o) : options(std::move(o)) {}

    bool host_allowed(std::string_view host) const;
    bool origin_allowed(std::string_view origin) const;
    // The language of the phone page.
    std::string locale() const { return options.dictation ? options.dictation->locale() : "zh-CN"; }
};

using ImplPtr = std::shared_ptr<RemoteServer::Impl>;

// The accept loop of one listening address (accept_loop.cpp).
void start_accept_loop(ImplPtr server, std::shared_ptr<tcp::acceptor> acceptor);
// One accepted TCP connection (connection.cpp).
void start_connection(ImplPtr server, tcp::socket&& socket, tcp::endpoint peer);
// The WebSocket a connection upgraded to (phone_session.cpp), called on the connection's strand: the session takes
// the stream and the connection's place in the tables under the tables' lock, so the tables never hold a
// connection whose stream has gone.
std::shared_ptr<Closable> start_phone_session(ImplPtr server, TlsStream& stream, tcp::endpoint peer,
                                              std::uint64_t key, http::request<http::string_body> request);

}  // namespace qm::remote
