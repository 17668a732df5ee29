#pragma once
// The server's connection tables: every open connection by the order it arrived in (unpaired and paired ones apart;
// paired ones are never evicted for room), and the phone sessions of the run, for the shutdown.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::remote {

struct ServerLimits;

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

class ConnectionTable {
public:
    explicit ConnectionTable(const ServerLimits& limits) : limits_(limits) {}

    // Registers a new connection, closing the oldest unpaired one when the caps are reached. False when there is
    // no room (every connection is a paired phone).
    bool admit(std::uint64_t& key, std::weak_ptr<Closable> connection);
    // The connection's place in the table goes to the phone session it becomes: `make` builds the session (it
    // takes the connection's stream) under the table's lock, so that nobody finds the connection there once its
    // stream has gone. The session is kept for the shutdown.
    void hand_over(std::uint64_t key, const std::function<std::shared_ptr<Closable>()>& make);
    // The session paired: false when there are as many paired phones as allowed.
    bool promote(std::uint64_t key, std::weak_ptr<Closable> connection);
    void forget(std::uint64_t key);

    std::size_t paired_size() const;
    std::vector<std::shared_ptr<Closable>> live_sessions() const;
    std::vector<std::shared_ptr<Closable>> all_connections() const;

private:
    const ServerLimits& limits_;

    mutable std::mutex connections_mutex_;
    std::map<std::uint64_t, std::weak_ptr<Closable>> unpaired_;
    std::map<std::uint64_t, std::weak_ptr<Closable>> paired_;
    std::uint64_t next_connection_ = 1;

    mutable std::mutex sessions_mutex_;
    std::list<std::weak_ptr<Closable>> sessions_;
};

}  // namespace qm::remote
