#include "recording/recorder.hpp"

#include <pthread.h>

#include <future>

#include "core/text.hpp"
#include "logging/logger.hpp"

namespace qm::recording {
using namespace qm::text;

std::string RecorderError::message() const {
    if (kind == Kind::PermissionDenied) return "microphone permission denied";
    return "audio engine failed: " + text;
}

bool is_permission_text(std::string_view description) {
    const std::string lower = ascii_lower(description);
    return lower.find("permission") != std::string::npos || lower.find("denied") != std::string::npos ||
           lower.find("authoriz") != std::string::npos;
}

namespace {

RecorderError engine(std::string text) { return {RecorderError::Kind::Engine, std::move(text)}; }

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

void recorder_thread(ThreadArgs args, std::promise<std::optional<RecorderError>> report) {
    auto& host = *args.host;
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
        report.set_value(is_permission_text(d) ? RecorderError{RecorderError::Kind::PermissionDenied, {}}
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
        report.set_value(is_permission_text(d) ? RecorderError{RecorderError::Kind::PermissionDenied, {}}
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

    ThreadArgs args{device_name,
                    std::move(sink),
                    std::move(level),
                    std::move(archive),
                    RecorderAccess::stop(*start.recorder).get_token(),
                    start.errors,
                    options.host ? options.host : platform::default_audio_host(),
                    options.clock ? options.clock : system_clock()};
    std::promise<std::optional<RecorderError>> report;
    auto reported = report.get_future();
    auto errors = start.errors;
    try {
        std::thread t([args = std::move(args), report = std::move(report), errors]() mutable {
            recorder_thread(std::move(args), std::move(report));
            // The recorder's senders are gone: the error monitor sees the queue close.
            errors->close();
        });
        set_thread_name(t, "wordlark-recorder");
        RecorderAccess::thread(*start.recorder).emplace(std::move(t));
    } catch (const std::system_error& e) {
        return std::unexpected(engine(std::string("spawn audio thread: ") + e.what()));
    }
    std::optional<RecorderError> failure;
    try {
        failure = reported.get();
    } catch (const std::future_error& e) {
        failure = engine(std::string("audio thread vanished: ") + e.what());
    }
    if (failure) {
        start.recorder->stop();
        return std::unexpected(*failure);
    }
    return start;
}

}  // namespace qm::recording
