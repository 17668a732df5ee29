// Throughput of the resampler and down-mix (48 kHz stereo float in 480-frame callbacks, one core), and the time
// the recorder adds between a device callback and the speech client's push, over 60 s of speech from espeak-ng
// played by the WAV-fed device.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "asr/bailian/bailian_client.hpp"
#include "recording/capture_processor.hpp"
#include "recording/recorder.hpp"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

class NullSink final : public recording::AudioSink {
public:
    void push(std::span<const std::uint8_t> pcm) override { benchmark::DoNotOptimize(pcm.data()); }
};

void BM_ResampleAndDownmix48kStereo(benchmark::State& state) {
    auto stats = std::make_shared<recording::CaptureStats>();
    recording::CaptureProcessor processor(std::make_shared<NullSink>(), [](float) {}, nullptr, stats, 2, 48000,
                                          system_clock());
    std::vector<float> block(480 * 2);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(std::sin(i * 0.01) * 0.3);
    for (auto _ : state) processor.on_input(platform::SampleFormat::F32, block.data(), block.size());
    // Each callback carries 10 ms of audio.
    state.counters["x_realtime"] = benchmark::Counter(0.010 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleAndDownmix48kStereo);

// Stamps each device callback on entry; the sink reads the stamp after the client's push returned.
struct Stamps {
    std::mutex mutex;
    Clock::time_point entered;
    std::vector<double> latencies_us;
};

class TimedDevice final : public platform::InputDevice {
public:
    TimedDevice(std::shared_ptr<platform::InputDevice> inner, std::shared_ptr<Stamps> stamps)
        : inner_(std::move(inner)), stamps_(std::move(stamps)) {}
    Result<std::string> name() const override { return inner_->name(); }
    Result<platform::InputConfig> default_input_config() const override { return inner_->default_input_config(); }
    Result<std::unique_ptr<platform::InputStream>> build_input_stream(
        const platform::InputConfig& c, platform::InputDataCallback on_data, platform::StreamErrorCallback on_error,
        platform::InputOverflowCallback on_overflow) override {
        auto stamps = stamps_;
        return inner_->build_input_stream(
            c,
            [stamps, on_data](const void* s, std::size_t n) {
                {
                    std::lock_guard lock(stamps->mutex);
                    stamps->entered = Clock::now();
                }
                on_data(s, n);
            },
            std::move(on_error), std::move(on_overflow));
    }

private:
    std::shared_ptr<platform::InputDevice> inner_;
    std::shared_ptr<Stamps> stamps_;
};

class TimedHost final : public platform::AudioHost {
public:
    explicit TimedHost(std::shared_ptr<platform::InputDevice> d) : device_(std::move(d)) {}
    Result<std::vector<std::shared_ptr<platform::InputDevice>>> input_devices() override {
        return std::vector<std::shared_ptr<platform::InputDevice>>{device_};
    }
    std::shared_ptr<platform::InputDevice> default_input_device() override { return device_; }

private:
    std::shared_ptr<platform::InputDevice> device_;
};

class TimingSink final : public recording::AudioSink {
public:
    TimingSink(std::shared_ptr<recording::AudioSink> client, std::shared_ptr<Stamps> stamps)
        : client_(std::move(client)), stamps_(std::move(stamps)) {}
    void push(std::span<const std::uint8_t> pcm) override {
        client_->push(pcm);
        const auto now = Clock::now();
        std::lock_guard lock(stamps_->mutex);
        stamps_->latencies_us.push_back(std::chrono::duration<double, std::micro>(now - stamps_->entered).count());
        bytes += pcm.size();
    }
    std::size_t bytes = 0;

private:
    std::shared_ptr<recording::AudioSink> client_;
    std::shared_ptr<Stamps> stamps_;
};

void BM_RecorderCallbackToClient60s(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "quillmate-audio-bench";
    std::filesystem::create_directories(dir);
    const auto raw = dir / "speech.raw.wav";
    const auto wav = dir / "speech.wav";
    // A few seconds of speech, looped by sox to 60 s of 48 kHz stereo.
    const std::string cmd = "espeak-ng -v en -w '" + raw.string() +
                            "' 'the patient asked about the price of the treatment and wants to book a visit next "
                            "week' && sox '" + raw.string() + "' -r 48000 -c 2 -b 16 '" + wav.string() +
                            "' repeat 14 trim 0 60";
    if (std::system(cmd.c_str()) != 0) {
        state.SkipWithError("espeak-ng or sox failed");
        return;
    }
    auto clip = platform::read_wav_clip(wav.string());
    if (!clip) {
        state.SkipWithError(clip.error().message().c_str());
        return;
    }
    const std::size_t total_bytes = clip->data.size() / 6;  // 48 kHz stereo 16-bit to 16 kHz mono 16-bit
    for (auto _ : state) {
        auto stamps = std::make_shared<Stamps>();
        auto inner = platform::wav_file_host(*clip, "WAV", /*realtime=*/true);
        auto host = std::make_shared<TimedHost>(std::make_shared<TimedDevice>(inner->default_input_device(), stamps));
        // The streaming client a dictation pushes into while it waits for the service's start.
        auto client = asr::BailianClient::create({"k", "", "", std::nullopt});
        auto sink = std::make_shared<TimingSink>(client, stamps);
        auto started = recording::start_recorder(std::nullopt, sink, [](float) {}, dir / "archive.wav",
                                                 recording::RecorderOptions{host, {}});
        if (!started) {
            state.SkipWithError(started.error().message().c_str());
            return;
        }
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard lock(stamps->mutex);
            if (sink->bytes >= total_bytes) break;
        }
        started->recorder->stop();
        auto l = stamps->latencies_us;
        std::sort(l.begin(), l.end());
        state.counters["callbacks"] = static_cast<double>(l.size());
        state.counters["p50_us"] = l[l.size() / 2];
        state.counters["p99_us"] = l[std::min(l.size() - 1, l.size() * 99 / 100)];
        state.counters["max_us"] = l.back();
    }
}
BENCHMARK(BM_RecorderCallbackToClient60s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
