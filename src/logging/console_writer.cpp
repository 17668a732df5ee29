#include "logging/console_writer.hpp"

#include <fmt/format.h>

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

#include "logging/logger.hpp"

namespace qm::log {

struct ConsoleWriter::State {
    int out_fd;
    int err_fd;
    Options options;
    std::mutex mutex;
    std::condition_variable wake;     // lines queued, or stop
    std::condition_variable written;  // the queue became empty, or the thread ended
    std::deque<std::pair<bool, std::string>> queue;
    std::size_t queued_bytes = 0;
    bool busy = false;  // a line taken from the queue is being written
    bool stop = false;
    bool ended = false;
    std::uint64_t dropped = 0;
    std::uint64_t dropped_noted = 0;

    int abandon_fd = -1;  // readable once the writes are given up (a console that takes nothing more)
    ~State() {
        if (abandon_fd >= 0) ::close(abandon_fd);
    }

    // Gives up the write under way and the lines queued; the thread ends. Never blocks.
    void abandon() {
        {
            std::lock_guard lock(mutex);
            stop = true;
            queue.clear();
            queued_bytes = 0;
        }
        wake.notify_all();
        const std::uint64_t one = 1;
        if (abandon_fd >= 0) (void)!::write(abandon_fd, &one, sizeof one);
    }

    // Writes in pieces the console can take without blocking, so that an abandon ends a write it does not take.
    void write_fully(int fd, const std::string& line) const {
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            pollfd watched[2] = {{fd, POLLOUT, 0}, {abandon_fd, POLLIN, 0}};
            if (::poll(watched, abandon_fd >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (abandon_fd >= 0 && (watched[1].revents & POLLIN)) return;  // given up: the line is lost
            ssize_t n = ::write(fd, p, std::min<std::size_t>(left, PIPE_BUF));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a console that is gone loses the line
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), "qm-console");
        // A console whose reader went away must fail the write, not end the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stop || !queue.empty(); });
            if (queue.empty()) break;  // stop, and nothing left
            auto [error_stream, line] = std::move(queue.front());
            queue.pop_front();
            queued_bytes -= line.size();
            busy = true;
            std::string note;
            if (queue.empty() && dropped > dropped_noted && options.drop_note) {
                note = options.drop_note(dropped - dropped_noted);
                dropped_noted = dropped;
            }
            lock.unlock();
            write_fully(error_stream ? err_fd : out_fd, line);
            if (!note.empty()) write_fully(err_fd, note);
            lock.lock();
            busy = false;
            if (queue.empty()) written.notify_all();
        }
        ended = true;
        written.notify_all();
    }
};

ConsoleWriter::ConsoleWriter(int out_fd, int err_fd, Options options) : state_(std::make_shared<State>()) {
    state_->out_fd = out_fd;
    state_->err_fd = err_fd;
    state_->options = std::move(options);
    state_->abandon_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([state = state_] { state->run(); });
    if (Owners* owners = state_->options.owners) {
        // Among the last to end: what is queued goes out while there is time, then a stuck write is given up.
        owner_ = owners->add(
            "qm-console", [] {},
            [state = state_](Owners::Deadline deadline) {
                const auto give_up = deadline - std::chrono::milliseconds(200);
                std::unique_lock lock(state->mutex);
                state->written.wait_until(lock, give_up,
                                          [&] { return state->ended || (state->queue.empty() && !state->busy); });
                lock.unlock();
                state->abandon();
                lock.lock();
                return state->written.wait_until(lock, deadline, [&] { return state->ended; });
            },
            EndStage::Threads);
    }
}

ConsoleWriter::ConsoleWriter(int out_fd, int err_fd) : ConsoleWriter(out_fd, err_fd, Options{}) {}

ConsoleWriter::~ConsoleWriter() {
    drain(std::chrono::milliseconds(500));
    state_->abandon();
    if (thread_.joinable()) thread_.join();
}

bool ConsoleWriter::post(bool error_stream, std::string line) {
    std::lock_guard lock(state_->mutex);
    const auto& o = state_->options;
    if (state_->stop || state_->queue.size() >= o.max_lines || state_->queued_bytes + line.size() > o.max_bytes) {
        ++state_->dropped;
        return false;
    }
    state_->queued_bytes += line.size();
    state_->queue.emplace_back(error_stream, std::move(line));
    state_->wake.notify_one();
    return true;
}

std::uint64_t ConsoleWriter::dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

bool ConsoleWriter::drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->written.wait_for(lock, limit,
                                    [&] { return state_->ended || (state_->queue.empty() && !state_->busy); });
}

ConsoleWriter& process_console() {
    static ConsoleWriter* console = [] {
        ConsoleWriter::Options options;
        options.drop_note = [](std::uint64_t dropped) {
            return format_line(std::chrono::system_clock::now(), Level::Warn,
                               fmt::format("[logger] 控制台输出跟不上，已丢弃 {} 行", dropped));
        };
        options.owners = &program_owners();
        auto* writer = new ConsoleWriter(STDOUT_FILENO, STDERR_FILENO, std::move(options));
        std::atexit([] { process_console().drain(std::chrono::milliseconds(500)); });
        return writer;
    }();
    return *console;
}

}  // namespace qm::log
