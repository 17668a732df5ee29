#pragma once
// What happens to one capture callback: the device's samples become floats, are mixed down to mono, levelled,
// resampled to 16 kHz (linear interpolation, the position and the last sample carried from one callback to the
// next), converted to 16-bit PCM, pushed into the sink, appended to the archive and reported as a level.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.hpp"
#include "platform/audio_capture.hpp"
#include "recording/audio_sink.hpp"
#include "recording/wav.hpp"

namespace qm::recording {

using LevelCallback = std::function<void(float level)>;

struct CaptureStats {
    std::mutex phase_mutex;
    double phase = 0;        // the next output position, relative to the next callback's first sample
    float previous = 0;      // the last mono sample of the previous callback
    bool has_previous = false;
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> overflows{0};  // blocks the device reported as overrun
    std::atomic<std::uint64_t> peak_input_milli{0};
    std::atomic<std::uint64_t> peak_output_milli{0};
    std::mutex last_mutex;
    std::optional<Clock::SteadyTime> last_callback;
};

class CaptureProcessor {
public:
    CaptureProcessor(std::shared_ptr<AudioSink> sink, LevelCallback level, std::shared_ptr<WavArchive> archive,
                     std::shared_ptr<CaptureStats> stats, std::uint16_t channels, std::uint32_t input_rate,
                     std::shared_ptr<Clock> clock);

    // One callback's interleaved samples of the given format.
    void on_input(platform::SampleFormat format, const void* samples, std::size_t count);
    // The float form (already converted).
    void process(const float* samples, std::size_t count);

private:
    std::shared_ptr<AudioSink> sink_;
    LevelCallback level_;
    std::shared_ptr<WavArchive> archive_;
    std::shared_ptr<CaptureStats> stats_;
    std::uint16_t channels_;
    std::uint32_t input_rate_;
    std::shared_ptr<Clock> clock_;
    std::vector<float> input_;
    std::vector<float> mono_;
    std::vector<float> resampled_;
    std::vector<std::uint8_t> pcm_;
};

}  // namespace qm::recording
