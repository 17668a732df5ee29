#pragma once
// The microphone recorder: one capture of one input device from start to stop, on the thread
// "wordlark-recorder", with a watchdog thread that reports a microphone that never delivers audio or stops
// delivering it. Start failures come back as a RecorderError; failures while running as texts on a queue.
#include <atomic>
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
    enum class Kind { PermissionDenied, Engine };
    Kind kind = Kind::Engine;
    std::string text;  // the Engine payload

    // "microphone permission denied" or "audio engine failed: {}".
    std::string message() const;
};

struct RecorderOptions {
    std::shared_ptr<platform::AudioHost> host;  // none: the process's host
    std::shared_ptr<Clock> clock;               // none: the system clock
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

// Blocks until capture runs or the start failed.
std::expected<RecorderStart, RecorderError> start_recorder(const std::optional<std::string>& device_name,
                                                           std::shared_ptr<AudioSink> sink, LevelCallback level,
                                                           const std::optional<std::filesystem::path>& archive_path,
                                                           RecorderOptions options = {});

// "denied" when the description names a permission problem ("permission", "denied", "authoriz").
bool is_permission_text(std::string_view description);

}  // namespace qm::recording
