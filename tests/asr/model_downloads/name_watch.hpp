#pragma once
// Every name that appears in one folder (made there or moved in) while the watch lives, told by the kernel: a
// watch misses no name, however short it stays, and costs nothing while nothing happens.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::asr::testing {

class NameWatch {
public:
    explicit NameWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NameWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

    // Whether the watch is set and has lost no event (the kernel's queue did not overflow).
    bool complete() {
        take();
        return fd_ >= 0 && !overflow_;
    }
    // The names that appeared so far, in order.
    const std::vector<std::string>& names() {
        take();
        return names_;
    }
    bool appeared(const std::string& name) {
        take();
        return std::find(names_.begin(), names_.end(), name) != names_.end();
    }

private:
    void take() {
        if (fd_ < 0) return;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return;  // EAGAIN: nothing queued
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_Q_OVERFLOW) overflow_ = true;
                if (event->len > 0) names_.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd_;
    bool overflow_ = false;
    std::vector<std::string> names_;
};

}  // namespace qm::asr::testing
