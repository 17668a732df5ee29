#pragma once
// The microphone recorder: one capture of one input device from start to stop, on the thread
// "wordlark-recorder", with a watchdog thread that reports a microphone that never delivers audio or stops
// delivering it. Start failures come back as a RecorderError; failures while running as texts on a queue.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/clock.hpp"
#include "platform/audio_capture.hpp"
#include "recording/audio_sink.hpp"
#include "recording/capture_processor.hpp"
#include "recording/recorder_handle.hpp"

namespace qm::recording {

struct RecorderError {
    // TimedOut: the device did not open within the start's limit; Stopped: the start was ended by its caller's
    // stop; Unavailable: the sound system could not be used (its text says why).
    enum class Kind { PermissionDenied, Engine, TimedOut, Stopped, Unavailable };
    Kind kind = Kind::Engine;
    std::string text;  // the Engine and Unavailable payload
    std::chrono::seconds waited{0};  // TimedOut: the limit that passed

    // The log's text: "microphone permission denied", "audio engine failed: {}" and the like.
    std::string message() const;
    // What the user reads: a Chinese sentence that says what to do.
    std::string user_text() const;
};

inline constexpr const char* kMicrophoneMissingText =
    "没有找到可用的麦克风，请接上麦克风或在设置里选择输入设备后再试。";
inline constexpr const char* kMicrophoneDeniedText = "麦克风权限被拒绝，请在系统设置里允许使用麦克风后再试。";
inline constexpr const char* kSoundServerSilentText = "声音服务没有响应，麦克风暂时无法打开，请稍后再试。";
inline constexpr const char* kMicrophoneTimedOutText =
    "麦克风 {} 秒内没有打开（声音服务没有响应），请稍后再试。";
inline constexpr const char* kMicrophoneStoppedText = "麦克风打开前录音已停止。";
inline constexpr const char* kMicrophoneFailedText = "麦克风打开失败，请检查麦克风和声音设置后再试。";

// kRecorderStartLimit, or the shorter limit QUILLMATE_RECORDER_START_SECONDS sets. Read on every call.
std::chrono::seconds recorder_start_limit();

struct RecorderOptions {
    std::shared_ptr<platform::AudioHost> host;  // none: the process's host
    std::shared_ptr<Clock> clock;               // none: the system clock
    // Ends the wait for the start (the session's stop or cancel): the start then fails with Stopped.
    std::stop_token stop{};
    // How long the start waits for the device to open, on the clock; none: recorder_start_limit().
    std::optional<Clock::Duration> start_limit{};
};

class Recorder final : public RecorderHandle {
public:
    ~Recorder() override;  // stops when not stopped yet
    // Sets the stop flag and joins the recorder thread: the device is released and the archive final on return.
    void stop() override;

private:
    friend struct RecorderAccess;
    std::stop_source stop_;
    std::mutex thread_mutex_;
    std::optional<std::thread> thread_;
};

struct RecorderStart {
    std::unique_ptr<Recorder> recorder;
    std::shared_ptr<RecorderErrorChannel> errors;
    bool archiving = false;
};

// Blocks until capture runs, the start failed, its limit passed or its stop was requested. A start given up
// leaves its thread to end on its own (it releases the device as soon as the sound system lets it) under the
// owner of such threads below.
std::expected<RecorderStart, RecorderError> start_recorder(const std::optional<std::string>& device_name,
                                                           std::shared_ptr<AudioSink> sink, LevelCallback level,
                                                           const std::optional<std::filesystem::path>& archive_path,
                                                           RecorderOptions options = {});

// The recorder threads of starts given up that have not ended yet.
std::size_t abandoned_recorders();
// At the end of the program: waits until `deadline` for those threads; true when none is left.
bool wait_for_abandoned_recorders(std::chrono::steady_clock::time_point deadline);

// "denied" when the description names a permission problem ("permission", "denied", "authoriz").
bool is_permission_text(std::string_view description);

}  // namespace qm::recording
