#include "logging/client_error_limit.hpp"

#include "logging/logger.hpp"

namespace qm::log {

ClientErrorLimit::ClientErrorLimit() : ClientErrorLimit(Options{}, system_clock()) {}

ClientErrorLimit::ClientErrorLimit(Options options, std::shared_ptr<Clock> clock)
    : options_(options), clock_(std::move(clock)) {}

ClientErrorLimit::Decision ClientErrorLimit::admit(std::string_view label, std::size_t bytes) {
    const auto now = clock_->steady_now();
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) it = windows_.emplace(std::string(label), Window{}).first;
    Window& w = it->second;
    if (!w.started || now - w.period_start >= options_.period) {
        w.started = true;
        w.period_start = now;
        w.written = 0;
    }
    if (w.written >= options_.per_period || run_bytes_ + bytes > options_.run_budget_bytes) {
        ++w.dropped;
        return {};
    }
    ++w.written;
    run_bytes_ += bytes;
    Decision d{true, w.dropped};
    w.dropped = 0;
    return d;
}

void log_client_error_limited(std::string_view window_label, std::string_view message) {
    static ClientErrorLimit limit;
    std::string text = client_error_text(message);
    auto decision = limit.admit(window_label, text.size());
    if (!decision.write) return;
    if (decision.dropped > 0)
        warn("[client] 窗口 {} 的页面错误过于频繁，已有 {} 条未写入日志", window_label, decision.dropped);
    write(Level::Error, "[client] " + text);
}

}  // namespace qm::log
