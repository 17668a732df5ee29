#include "remote_server/connection_table.hpp"

#include "remote_server/server.hpp"

namespace qm::remote {

bool ConnectionTable::admit(std::uint64_t& key, std::weak_ptr<Closable> connection) {
    std::vector<std::shared_ptr<Closable>> evicted;
    bool admitted = true;
    {
        std::lock_guard lock(connections_mutex_);
        const auto& l = limits_;
        while (!unpaired_.empty() &&
               (unpaired_.size() >= l.max_unpaired || unpaired_.size() + paired_.size() >= l.max_connections)) {
            auto oldest = unpaired_.begin();
            if (auto c = oldest->second.lock()) evicted.push_back(std::move(c));
            unpaired_.erase(oldest);
        }
        if (unpaired_.size() + paired_.size() >= l.max_connections || l.max_unpaired == 0) {
            admitted = false;
        } else {
            key = next_connection_++;
            unpaired_.emplace(key, std::move(connection));
        }
    }
    for (auto& c : evicted) c->close_now();
    return admitted;
}

void ConnectionTable::hand_over(std::uint64_t key, const std::function<std::shared_ptr<Closable>()>& make) {
    std::shared_ptr<Closable> session;
    {
        std::lock_guard lock(connections_mutex_);
        session = make();
        if (auto it = unpaired_.find(key); it != unpaired_.end()) it->second = session;
    }
    std::lock_guard lock(sessions_mutex_);
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
    sessions_.push_back(session);
}

bool ConnectionTable::promote(std::uint64_t key, std::weak_ptr<Closable> connection) {
    std::lock_guard lock(connections_mutex_);
    if (paired_.size() >= limits_.max_paired) return false;
    unpaired_.erase(key);
    paired_.emplace(key, std::move(connection));
    return true;
}

void ConnectionTable::forget(std::uint64_t key) {
    std::lock_guard lock(connections_mutex_);
    unpaired_.erase(key);
    paired_.erase(key);
}

std::size_t ConnectionTable::paired_size() const {
    std::lock_guard lock(connections_mutex_);
    return paired_.size();
}

std::vector<std::shared_ptr<Closable>> ConnectionTable::live_sessions() const {
    std::vector<std::shared_ptr<Closable>> out;
    std::lock_guard lock(sessions_mutex_);
    for (auto& w : sessions_)
        if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
}

std::vector<std::shared_ptr<Closable>> ConnectionTable::all_connections() const {
    std::vector<std::shared_ptr<Closable>> out;
    std::lock_guard lock(connections_mutex_);
    for (auto* m : {&unpaired_, &paired_})
        for (auto& [k, w] : *m)
            if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
}

}  // namespace qm::remote
