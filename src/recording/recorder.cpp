#include "recording/recorder.hpp"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "logging/logger.hpp"
#include "platform/known_folders.hpp"

namespace qm::recording {
using namespace qm::text;

std::string RecorderError::message() const {
    switch (kind) {
        case Kind::PermissionDenied: return "microphone permission denied";
        case Kind::TimedOut: return fmt::format("audio engine failed: the device did not open within {} s", waited.count());
        case Kind::Stopped: return "audio engine failed: the start was stopped before the device opened";
        case Kind::Unavailable: return "audio engine failed: " + text;
        case Kind::Engine: break;
    }
    return "audio engine failed: " + text;
}

std::string RecorderError::user_text() const {
    switch (kind) {
        case Kind::PermissionDenied: return kMicrophoneDeniedText;
        case Kind::TimedOut: return fmt::format(fmt::runtime(kMicrophoneTimedOutText), waited.count());
        case Kind::Stopped: return kMicrophoneStoppedText;
        case Kind::Unavailable: return kSoundServerSilentText;
        case Kind::Engine: break;
    }
    if (text == "no default input device") return kMicrophoneMissingText;
    return kMicrophoneFailedText;
}

std::chrono::seconds recorder_start_limit() {
    return platform::env_shortened_limit(platform::kRecorderStartLimitVariable, platform::kRecorderStartLimit);
}

bool is_permission_text(std::string_view description) {
    const std::string lower = ascii_lower(description);
    return lower.find("permission") != std::string::npos || lower.find("denied") != std::string::npos ||
           lower.find("authoriz") != std::string::npos;
}

namespace {

RecorderError engine(std::string text) { return {RecorderError::Kind::Engine, std::move(text), {}}; }

void set_thread_name(std::thread& t, const char* name) { pthread_setname_np(t.native_handle(), name); }

// Overflows are counted on the audio thread and logged here, once a second at most, so that the callback never
// waits for the log.
void log_new_overflows(const CaptureStats& stats, std::uint64_t& logged) {
    const std::uint64_t now = stats.overflows.load();
    if (now == logged) return;
    log::warn("[recorder] input overflow: {} block(s) lost samples ({} in this recording); recording goes on",
              now - logged, now);
    logged = now;
}

void recorder_watchdog(std::stop_token stop, std::shared_ptr<CaptureStats> stats,
                       std::shared_ptr<RecorderErrorChannel> errors, std::shared_ptr<Clock> clock) {
    const auto started = clock->steady_now();
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    std::uint64_t overflows_logged = 0;
    while (!stop.stop_requested()) {
        clock->sleep_for(seconds(1), stop);
        if (stop.stop_requested()) return;
        log_new_overflows(*stats, overflows_logged);
        std::optional<Clock::SteadyTime> last;
        {
            std::lock_guard lock(stats->last_mutex);
            last = stats->last_callback;
        }
        const auto now = clock->steady_now();
        if (!last) {
            const auto elapsed = duration_cast<seconds>(now - started).count();
            if (elapsed >= 6) {
                log::error("[recorder] watchdog: {} 秒内未收到首次回调，触发错误恢复", elapsed);
                errors->send(fmt::format("录音启动后 {} 秒内未收到回调", elapsed));
                return;
            }
        } else {
            const auto elapsed = now > *last ? duration_cast<seconds>(now - *last).count() : 0;
            if (elapsed >= 4) {
                log::error("[recorder] watchdog: 录音回调已停止 {} 秒，触发错误恢复", elapsed);
                errors->send(fmt::format("录音回调静默停止 {} 秒", elapsed));
                return;
            }
        }
    }
}

struct ThreadArgs {
    std::optional<std::string> device_name;
    std::shared_ptr<AudioSink> sink;
    LevelCallback level;
    std::shared_ptr<WavArchive> archive;
    std::stop_token stop;
    std::shared_ptr<RecorderErrorChannel> errors;
    std::shared_ptr<platform::AudioHost> host;
    std::shared_ptr<Clock> clock;
};

// The start report: set once by the recorder thread; `reported` wakes the start's wait.
struct StartReport {
    std::mutex mutex;
    std::optional<std::optional<RecorderError>> outcome;  // under mutex
    std::stop_source reported;

    void set_value(std::optional<RecorderError> failure) {
        {
            std::lock_guard lock(mutex);
            if (outcome) return;
            outcome = std::move(failure);
        }
        reported.request_stop();
    }
};

// The threads of the starts that were given up: each ends on its own once the sound system lets it go (its stop
// flag is set, so a device it opens late is released at once). Kept here until then, so that none runs without
// an owner; never destroyed, since one still held by the sound system is left to the end of the process.
class AbandonedRecorders {
public:
    void adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
        std::lock_guard lock(mutex_);
        join_ended();
        threads_.push_back({std::move(thread), std::move(ended)});
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        join_ended();
        return threads_.size();
    }
    bool settle(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (count() == 0) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    void join_ended() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->ended->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex mutex_;
    std::vector<Entry> threads_;
};

AbandonedRecorders& abandoned() {
    static auto* threads = new AbandonedRecorders;
    return *threads;
}

void recorder_thread(ThreadArgs args, StartReport& report) {
    auto& host = *args.host;
    // 0. The sound system itself (a library whose start hangs on a sound server that does not answer).
    if (auto usable = host.usable(); !usable) {
        report.set_value(RecorderError{RecorderError::Kind::Unavailable, usable.error().message(), {}});
        return;
    }
    // 1. Device choice.
    std::shared_ptr<platform::InputDevice> device;
    if (args.device_name) {
        const std::string wanted(trim(*args.device_name));
        if (!wanted.empty()) {
            auto devices = host.input_devices();
            if (!devices) {
                report.set_value(engine("input_devices: " + devices.error().message()));
                return;
            }
            for (auto& d : *devices) {
                auto name = d->name();
                if (name && *name == wanted) {
                    device = d;
                    break;
                }
            }
            if (!device) log::warn("[recorder] preferred input device not found; falling back to default: {}", wanted);
        }
    }
    if (!device) device = host.default_input_device();
    if (!device) {
        report.set_value(engine("no default input device"));
        return;
    }
    // 2. Configuration.
    auto config = device->default_input_config();
    if (!config) {
        const std::string d = config.error().message();
        report.set_value(is_permission_text(d) ? RecorderError{RecorderError::Kind::PermissionDenied, {}, {}}
                                               : engine("default_input_config: " + d));
        return;
    }
    auto name = device->name();
    log::info("[recorder] inputDevice={} inputFormat sampleRate={} channels={} fmt={}",
              name ? *name : std::string("<unknown>"), config->sample_rate, config->channels,
              platform::sample_format_name(config->format));
    // 4. Stream.
    if (config->format == platform::SampleFormat::F64) {
        report.set_value(
            engine("unsupported sample format: " + std::string(platform::sample_format_name(config->format))));
        return;
    }
    auto stats = std::make_shared<CaptureStats>();
    auto processor = std::make_shared<CaptureProcessor>(args.sink, args.level, std::move(args.archive), stats,
                                                        config->channels, config->sample_rate, args.clock);
    const auto format = config->format;
    auto errors = args.errors;
    auto stream = device->build_input_stream(
        *config, [processor, format](const void* s, std::size_t n) { processor->on_input(format, s, n); },
        [errors](const std::string& description) {
            log::error("[recorder] stream error: {}", description);
            errors->send("stream: " + description);
        },
        [stats] { stats->overflows.fetch_add(1); });
    processor.reset();  // the stream's callback holds the last reference (and with it the archive)
    if (!stream) {
        const std::string d = stream.error().message();
        report.set_value(is_permission_text(d) ? RecorderError{RecorderError::Kind::PermissionDenied, {}, {}}
                                               : engine("build_input_stream: " + d));
        return;
    }
    if (auto played = (*stream)->play(); !played) {
        report.set_value(engine("play: " + played.error().message()));
        return;
    }
    report.set_value(std::nullopt);

    std::optional<std::thread> watchdog;
    try {
        watchdog.emplace(recorder_watchdog, args.stop, stats, errors, args.clock);
        set_thread_name(*watchdog, "wordlark-recorder-watchdog");
    } catch (const std::system_error&) {
    }
    {
        // Capture runs until the stop flag is set (woken at once, rather than polling).
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, args.stop, [] { return false; });
    }

    if (auto paused = (*stream)->pause(); !paused)
        log::warn("[recorder] pausing the stream before dropping it failed: {}", paused.error().message());
    stream->reset();
    if (const std::uint64_t overflows = stats->overflows.load())
        log::info("[recorder] input overflows in this recording: {}", overflows);
    log::info("[recorder] stream dropped; microphone released");
    if (watchdog) watchdog->join();
}

}  // namespace

struct RecorderAccess {
    static std::stop_source& stop(Recorder& r) { return r.stop_; }
    static std::optional<std::thread>& thread(Recorder& r) { return r.thread_; }
    static std::mutex& mutex(Recorder& r) { return r.thread_mutex_; }
};

Recorder::~Recorder() { stop(); }

void Recorder::stop() {
    stop_.request_stop();
    std::optional<std::thread> t;
    {
        std::lock_guard lock(thread_mutex_);
        t.swap(thread_);
    }
    if (t && t->joinable()) t->join();
}

std::expected<RecorderStart, RecorderError> start_recorder(const std::optional<std::string>& device_name,
                                                           std::shared_ptr<AudioSink> sink, LevelCallback level,
                                                           const std::optional<std::filesystem::path>& archive_path,
                                                           RecorderOptions options) {
    RecorderStart start;
    start.errors = std::make_shared<RecorderErrorChannel>();
    start.recorder = std::make_unique<Recorder>();
    std::shared_ptr<WavArchive> archive;
    if (archive_path) archive = WavArchive::create(*archive_path);
    start.archiving = archive != nullptr;

    std::shared_ptr<Clock> clock = options.clock ? options.clock : system_clock();
    ThreadArgs args{device_name,
                    std::move(sink),
                    std::move(level),
                    std::move(archive),
                    RecorderAccess::stop(*start.recorder).get_token(),
                    start.errors,
                    options.host ? options.host : platform::default_audio_host(),
                    clock};
    auto report = std::make_shared<StartReport>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto errors = start.errors;
    try {
        std::thread t([args = std::move(args), report, errors, ended]() mutable {
            recorder_thread(std::move(args), *report);
            report->set_value(engine("audio thread vanished: it ended without a report"));
            // The recorder's senders are gone: the error monitor sees the queue close.
            errors->close();
            ended->store(true);
        });
        set_thread_name(t, "wordlark-recorder");
        RecorderAccess::thread(*start.recorder).emplace(std::move(t));
    } catch (const std::system_error& e) {
        return std::unexpected(engine(std::string("spawn audio thread: ") + e.what()));
    }

    // The wait ends with the report, the caller's stop or the limit, whichever comes first.
    const Clock::Duration limit = options.start_limit ? *options.start_limit : Clock::Duration(recorder_start_limit());
    {
        std::stop_source wake;
        std::stop_callback on_report(report->reported.get_token(), [&wake] { wake.request_stop(); });
        std::stop_callback on_stop(options.stop, [&wake] { wake.request_stop(); });
        clock->sleep_for(limit, wake.get_token());
    }
    std::optional<std::optional<RecorderError>> outcome;
    {
        std::lock_guard lock(report->mutex);
        outcome = report->outcome;
    }
    if (outcome && !*outcome) return start;
    if (outcome) {
        start.recorder->stop();
        return std::unexpected(**outcome);
    }
    // Given up: the thread is told to stop (a device it opens late is released at once) and handed to the owner
    // of such threads, so that this start returns now whatever the sound system does.
    RecorderError failure =
        options.stop.stop_requested()
            ? RecorderError{RecorderError::Kind::Stopped, {}, {}}
            : RecorderError{RecorderError::Kind::TimedOut, {},
                            std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(limit))};
    log::warn("[recorder] start given up: {}", failure.message());
    RecorderAccess::stop(*start.recorder).request_stop();
    std::optional<std::thread> thread;
    {
        std::lock_guard lock(RecorderAccess::mutex(*start.recorder));
        thread.swap(RecorderAccess::thread(*start.recorder));
    }
    if (thread) abandoned().adopt(std::move(*thread), ended);
    return std::unexpected(std::move(failure));
}

std::size_t abandoned_recorders() { return abandoned().count(); }

bool wait_for_abandoned_recorders(std::chrono::steady_clock::time_point deadline) {
    return abandoned().settle(deadline);
}

}  // namespace qm::recording
