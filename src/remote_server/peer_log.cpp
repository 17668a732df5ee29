#include "remote_server/peer_log.hpp"

#include <fmt/format.h>

namespace qm::remote {

PeerLog::PeerLog(std::shared_ptr<Clock> clock, Sink sink)
    : clock_(clock ? std::move(clock) : system_clock()), sink_(std::move(sink)), minute_start_(clock_->steady_now()) {}

void PeerLog::note(Kind kind, const std::string& address, log::Level level, std::string line) {
    std::string summary;
    bool written = false;
    {
        std::lock_guard lock(mutex_);
        const Clock::SteadyTime now = clock_->steady_now();
        close_minute_locked(now, summary);
        const auto key = std::make_pair(kind, address);
        auto entry = entries_.find(key);
        if (entry != entries_.end() && now - entry->second.since < kWindow) {
            ++entry->second.unwritten;
        } else if (minute_lines_ >= kLinesPerMinute) {
            ++minute_unwritten_;
        } else {
            if (entry == entries_.end()) {
                make_room_locked(now);
                // With every kept address still within its minute, a new one is written without being kept.
                if (entries_.size() < kMaxAddresses) entry = entries_.emplace(key, Entry{now, 0}).first;
            }
            if (entry != entries_.end()) {
                if (entry->second.unwritten)
                    line += fmt::format("（此前一分钟另有 {} 次未逐条记录）", entry->second.unwritten);
                entry->second = Entry{now, 0};
            }
            ++minute_lines_;
            written = true;
        }
    }
    if (!summary.empty()) write(log::Level::Warn, summary);
    if (written) write(level, line);
}

void PeerLog::flush() {
    std::uint64_t unwritten = 0;
    {
        std::lock_guard lock(mutex_);
        unwritten = std::exchange(minute_unwritten_, 0);
        for (const auto& [key, entry] : entries_) unwritten += entry.unwritten;
        entries_.clear();
    }
    if (unwritten)
        write(log::Level::Info, fmt::format("[remote-input] 另有 {} 条连接与配对的记录未逐条写入", unwritten));
}

void PeerLog::write(log::Level level, const std::string& line) {
    if (sink_) sink_(level, line);
    else log::write(level, line);
}

// A minute has passed since the one counted began: what it left out is said in one line, and a new one begins.
void PeerLog::close_minute_locked(Clock::SteadyTime now, std::string& summary) {
    if (now - minute_start_ < kWindow) return;
    if (minute_unwritten_)
        summary = fmt::format("[remote-input] 连接与配对的记录已达每分钟 {} 条的上限：另有 {} 条未写入",
                              kLinesPerMinute, minute_unwritten_);
    minute_start_ = now;
    minute_lines_ = 0;
    minute_unwritten_ = 0;
}

// Forgets the addresses whose minute is over once the table is full; what they had counted goes to the summary.
void PeerLog::make_room_locked(Clock::SteadyTime now) {
    if (entries_.size() < kMaxAddresses) return;
    std::erase_if(entries_, [&](const auto& item) {
        if (now - item.second.since < kWindow) return false;
        minute_unwritten_ += item.second.unwritten;
        return true;
    });
}

}  // namespace qm::remote
