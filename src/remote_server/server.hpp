#pragma once
// The phone server of one run: TLS listeners on the given addresses, HTTP/1.1 (and HTTP/2 with prior knowledge)
// serving the routes, and one session per paired phone WebSocket. Everything facing the network is bounded:
// connections, unpaired connections, handshake, request and pairing time, message sizes and the outgoing queue;
// accept errors back off instead of spinning.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "remote_server/certificate.hpp"
#include "remote_server/phone_link.hpp"
#include "remote_server/phone_steps.hpp"
#include "remote_server/pin.hpp"

namespace qm::remote {

struct ServerLimits {
    std::size_t max_connections = 256;  // every open connection, paired phones included
    std::size_t max_unpaired = 64;      // connections without a paired phone; the oldest gives way to a new one
    std::size_t max_paired = 64;        // paired phone sessions
    std::chrono::milliseconds handshake_timeout{10000};
    std::chrono::milliseconds request_timeout{15000};   // one request's head and body, and idle keep-alive
    std::chrono::milliseconds write_timeout{30000};
    std::chrono::milliseconds pairing_timeout{15000};   // the hello after the upgrade
    std::chrono::milliseconds ping_period{30000};
    std::chrono::milliseconds silence_limit{90000};     // closed only when strictly more has passed
    std::chrono::milliseconds flush_timeout{2000};      // queued messages still sent when a session ends
    std::size_t max_header_bytes = 8 * 1024;
    std::size_t max_body_bytes = 16 * 1024;
    std::size_t max_hello_bytes = 4 * 1024;             // the one message before pairing
    std::size_t max_message_bytes = 1024 * 1024;        // after pairing; audio above 65,536 bytes is dropped
    std::size_t max_queued_messages = 4096;
    std::size_t max_queued_bytes = 4 * 1024 * 1024;
    std::chrono::milliseconds accept_backoff_min{50};
    std::chrono::milliseconds accept_backoff_max{2000};
};

// The ids of paired phones, shared by every server run of one owner (the program's remote input, one for the
// process): no id is given twice, whatever run pairs the phone.
class PhoneIds {
public:
    PhoneId next() { return next_++; }

private:
    std::atomic<PhoneId> next_{1};
};

// Where a test widens a race of the server (none outside tests).
struct ServerTestHooks {
    // A connection is about to give its stream to the phone session it upgraded to (on the connection's strand).
    std::function<void()> before_hand_over;
    // A stop has closed every connection in the tables (on the stopping thread).
    std::function<void()> connections_closed;
};

struct ServerOptions {
    std::vector<std::string> bind_addresses;  // IPv4 dotted; the first must bind, the others are tried
    std::uint16_t port = 0;                   // 0: the system chooses (all addresses share it)
    std::string pin;
    CertificatePair certificate;
    std::shared_ptr<TlsConfig> tls;
    std::vector<std::string> host_names;      // the certificate's names: what Host and Origin may name
    std::shared_ptr<TrustedAddresses> trusted;
    std::shared_ptr<PhoneLink> dictation;
    ServerLimits limits;
    std::shared_ptr<PhoneIds> phone_ids = std::make_shared<PhoneIds>();
    unsigned io_threads = 2;
    // Runs the phones' dictation steps (they block on the network, a model, typing) on the owner's lane, which the
    // end of the program stops and waits for; a stop of the server never waits for a step under way. Required.
    RunStep run_step;
    // The clock of the PIN lock-out (the program's; tests set theirs).
    std::shared_ptr<qm::Clock> clock = system_clock();
    // Wrong PINs of the day in all, kept across the runs of one owner (none: the run's own).
    std::shared_ptr<DailyPinBudget> pin_budget;
    ServerTestHooks test_hooks;
};

struct BindFailure {
    std::string reason;  // "port-in-use" or "bind: <system text>"
};

class RemoteServer {
public:
    static std::expected<std::unique_ptr<RemoteServer>, BindFailure> start(ServerOptions options);
    ~RemoteServer();  // stops
    RemoteServer(const RemoteServer&) = delete;
    RemoteServer& operator=(const RemoteServer&) = delete;

    std::uint16_t port() const;
    // The addresses the server listens on (dotted; "0.0.0.0" for all of them), fixed for the run.
    const std::vector<std::string>& listen_addresses() const;
    // Ends the accept loops and every session (paired ones with "服务关停" in the log), closes every connection and
    // joins the network threads. A dictation step under way (a start waiting on the network) is not waited for: the
    // dictation the run's phones began is cancelled, the steps not begun are dropped, the one under way ends on its
    // lane (ServerOptions::run_step), and a start step that begins a dictation after the stop ends it. Idempotent.
    void stop();

    std::size_t connection_count() const;
    std::size_t paired_count() const;
    const PinLockout& lockout() const;

    struct Impl;

private:
    explicit RemoteServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::remote
