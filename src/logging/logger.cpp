#include "logging/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/deadline.hpp"
#include "core/private_files.hpp"
#include "core/time_format.hpp"
#include "core/utf.hpp"
#include "logging/console_writer.hpp"
#include "platform/known_folders.hpp"

namespace qm::log {
namespace fs = std::filesystem;

namespace {
constexpr std::uintmax_t kRotateAbove = 10 * 1024 * 1024;

// A job of the process's worker lane that threw is reported as the runtime's lanes report theirs: in the log.
void log_worker_failure(std::string_view what) { write(Level::Error, fmt::format("[runtime] {}", what)); }
[[maybe_unused]] const bool kWorkerFailuresLogged = (report_worker_failures_to(&log_worker_failure), true);
constexpr std::size_t kClientErrorLimit = 2048;

struct Sink {
    virtual ~Sink() = default;
    virtual void write(std::chrono::system_clock::time_point when, Level level, std::string_view message) = 0;
};

class ConsoleSink final : public Sink {
public:
    void write(std::chrono::system_clock::time_point when, Level level, std::string_view message) override {
        std::lock_guard lock(mutex_);
        FILE* out = level == Level::Error ? stderr : stdout;
        bool colour = ::isatty(fileno(out)) == 1;
        std::string name = std::string(level_name(level));
        if (colour) {
            const char* code = level == Level::Error ? "31" : level == Level::Warn ? "33" : "34";
            name = fmt::format("\x1b[{}m{}\x1b[0m", code, name);
        }
        std::string line = fmt::format("{} [{}] {}\n", timefmt::to_rfc3339_utc(when), name, message);
        process_console().post(level == Level::Error, std::move(line));
    }

private:
    std::mutex mutex_;
};

class FileSink final : public Sink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    ~FileSink() override { ::close(fd_); }
    void write(std::chrono::system_clock::time_point when, Level level, std::string_view message) override {
        std::string line = format_line(when, level, message);
        std::lock_guard lock(mutex_);
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a lost record is not reported
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    std::mutex mutex_;
};

struct CaptureState {
    std::mutex mutex;
    std::vector<Capture::Record> records;
};

// A record made before the sinks exist, kept to be written once they do.
struct EarlyRecord {
    std::chrono::system_clock::time_point when;
    Level level;
    std::string message;
};
constexpr std::size_t kEarlyRecordLimit = 1000;

struct Registry {
    std::mutex mutex;
    bool installed = false;
    std::vector<std::shared_ptr<Sink>> sinks;
    std::vector<std::shared_ptr<CaptureState>> captures;
    std::vector<EarlyRecord> early;
    std::size_t early_dropped = 0;
};

// Never destroyed: a worker thread the program gave up on may still log while the process exits, after the
// destructors of static objects have run.
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

void rotate(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size <= kRotateAbove) return;
    fs::path backup = path;
    backup += ".1";
    if (!fs::remove(backup, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        std::fprintf(stderr, "[logger] WARN 日志轮转失败: %s\n", ec.message().c_str());
        return;
    }
    fs::rename(path, backup, ec);
    if (ec) std::fprintf(stderr, "[logger] WARN 日志轮转失败: %s\n", ec.message().c_str());
}
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

fs::path log_dir() {
    if (auto local = platform::local_app_data()) return *local / "Quillmate" / "Logs";
    return platform::temp_dir() / "Quillmate";
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message) {
    return fmt::format("{} [{}] {}\n", timefmt::to_rfc3339_utc(when), level_name(level), message);
}

void init_logger() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.installed) return;
    fs::path dir = log_dir();
    std::error_code ec;
    create_private_dirs(dir, ec);
    fs::path path = dir / "quillmate.log";
    rotate(path);
    r.sinks.push_back(std::make_shared<ConsoleSink>());
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(kPrivateFileMode));
    if (fd >= 0) r.sinks.push_back(std::make_shared<FileSink>(fd));
    r.installed = true;
}

void write_early_records() {
    auto& r = registry();
    std::vector<EarlyRecord> early;
    std::size_t dropped = 0;
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard lock(r.mutex);
        if (!r.installed) return;
        early.swap(r.early);
        dropped = std::exchange(r.early_dropped, 0);
        sinks = r.sinks;
    }
    for (const auto& e : early)
        for (auto& s : sinks) s->write(e.when, e.level, e.message);
    if (dropped != 0) {
        const std::string note = fmt::format("[logger] {} more records made before start-up were not kept", dropped);
        for (auto& s : sinks) s->write(std::chrono::system_clock::now(), Level::Warn, note);
    }
}

void write(Level level, std::string_view message) {
    if (level < Level::Info) return;
    auto& r = registry();
    std::vector<std::shared_ptr<Sink>> sinks;
    std::vector<std::shared_ptr<CaptureState>> captures;
    auto now = std::chrono::system_clock::now();
    {
        std::lock_guard lock(r.mutex);
        sinks = r.sinks;
        captures = r.captures;
        if (!r.installed) {
            if (r.early.size() < kEarlyRecordLimit) r.early.push_back({now, level, std::string(message)});
            else ++r.early_dropped;
        }
    }
    for (auto& s : sinks) s->write(now, level, message);
    for (auto& c : captures) {
        std::lock_guard lock(c->mutex);
        c->records.push_back({level, std::string(message)});
    }
}

std::string client_error_text(std::string_view message) {
    std::string text(message);
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (text.size() > kClientErrorLimit) {
        text = std::string(utf::truncate_bytes(text, kClientErrorLimit)) + "\u2026(truncated)";
    }
    return text;
}

void log_client_error(std::string_view message) { write(Level::Error, "[client] " + client_error_text(message)); }

struct Capture::Impl {
    std::shared_ptr<CaptureState> state = std::make_shared<CaptureState>();
};

Capture::Capture() : impl_(std::make_unique<Impl>()) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.captures.push_back(impl_->state);
}

Capture::~Capture() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.captures, impl_->state);
}

std::vector<Capture::Record> Capture::records() const {
    std::lock_guard lock(impl_->state->mutex);
    return impl_->state->records;
}

std::vector<std::string> Capture::messages() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.message);
    return out;
}

bool Capture::contains(std::string_view fragment) const {
    for (auto& r : records())
        if (r.message.find(fragment) != std::string::npos) return true;
    return false;
}

namespace testing {
void reset_logger() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks.clear();
    r.installed = false;
    r.early.clear();
    r.early_dropped = 0;
}
}  // namespace testing

}  // namespace qm::log
