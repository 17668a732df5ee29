#include "recording/capture_processor.hpp"

#include <algorithm>
#include <cmath>

#include "logging/logger.hpp"

namespace qm::recording {

namespace {

template <class T, class F>
void convert(const void* samples, std::size_t count, std::vector<float>& out, F f) {
    out.resize(count);
    const T* in = static_cast<const T*>(samples);
    for (std::size_t i = 0; i < count; ++i) out[i] = f(in[i]);
}

void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
    std::uint64_t current = peak.load();
    while (value > current && !peak.compare_exchange_weak(current, value)) {
    }
}

std::uint64_t milli(double rms) {
    const double r = std::round(rms * 1000.0);
    return r <= 0 ? 0 : static_cast<std::uint64_t>(r);
}

}  // namespace

CaptureProcessor::CaptureProcessor(std::shared_ptr<AudioSink> sink, LevelCallback level,
                                   std::shared_ptr<WavArchive> archive, std::shared_ptr<CaptureStats> stats,
                                   std::uint16_t channels, std::uint32_t input_rate, std::shared_ptr<Clock> clock)
    : sink_(std::move(sink)),
      level_(std::move(level)),
      archive_(std::move(archive)),
      stats_(std::move(stats)),
      channels_(channels),
      input_rate_(input_rate),
      clock_(std::move(clock)) {}

void CaptureProcessor::on_input(platform::SampleFormat format, const void* samples, std::size_t count) {
    using platform::SampleFormat;
    switch (format) {
        case SampleFormat::I8:
            convert<std::int8_t>(samples, count, input_, [](std::int8_t x) { return x / 127.0f; });
            break;
        case SampleFormat::U8:
            convert<std::uint8_t>(samples, count, input_, [](std::uint8_t x) { return (int(x) - 128) / 128.0f; });
            break;
        case SampleFormat::I16:
            convert<std::int16_t>(samples, count, input_, [](std::int16_t x) { return x / 32767.0f; });
            break;
        case SampleFormat::U16:
            convert<std::uint16_t>(samples, count, input_, [](std::uint16_t x) { return (int(x) - 32768) / 32768.0f; });
            break;
        case SampleFormat::I32:
            convert<std::int32_t>(samples, count, input_,
                                  [](std::int32_t x) { return static_cast<float>(x / 2147483648.0); });
            break;
        case SampleFormat::F32: process(static_cast<const float*>(samples), count); return;
        case SampleFormat::F64: return;
    }
    process(input_.data(), count);
}

void CaptureProcessor::process(const float* samples, std::size_t count) {
    if (count == 0 || channels_ == 0) return;
    // Down-mix.
    const float* mono = samples;
    std::size_t n = count;
    if (channels_ > 1) {
        n = count / channels_;
        if (n == 0) return;
        mono_.resize(n);
        const float ch = static_cast<float>(channels_);
        for (std::size_t f = 0; f < n; ++f) {
            const float* frame = samples + f * channels_;
            float sum = 0;
            for (std::uint16_t c = 0; c < channels_; ++c) sum += frame[c];
            mono_[f] = sum / ch;
        }
        mono = mono_.data();
    }
    double in_sq = 0;
    for (std::size_t i = 0; i < n; ++i) in_sq += static_cast<double>(mono[i]) * mono[i];
    const double in_rms = std::sqrt(in_sq / static_cast<double>(n));

    // Resample.
    const float* out = mono;
    std::size_t out_n = n;
    if (input_rate_ != kSessionSampleRate) {
        const double ratio = static_cast<double>(input_rate_) / kSessionSampleRate;
        std::lock_guard lock(stats_->phase_mutex);
        // Positions count from this callback's first sample; a position in (-1, 0) lies between the previous
        // callback's last sample and this one's first, so no output position is skipped at a callback's edge.
        double pos = stats_->phase;
        const float before = stats_->has_previous ? stats_->previous : mono[0];
        resampled_.clear();
        resampled_.reserve(static_cast<std::size_t>(static_cast<double>(n) / ratio) + 2);
        const double last = static_cast<double>(n - 1);
        while (pos <= last) {
            const double floor_pos = std::floor(pos);
            const auto frac = static_cast<float>(pos - floor_pos);
            float a, b;
            if (floor_pos < 0) {
                a = before;
                b = mono[0];
            } else {
                const auto i = static_cast<std::size_t>(floor_pos);
                a = mono[i];
                b = i + 1 < n ? mono[i + 1] : a;
            }
            resampled_.push_back(a + (b - a) * frac);
            pos += ratio;
        }
        stats_->phase = pos - static_cast<double>(n);
        stats_->previous = mono[n - 1];
        stats_->has_previous = true;
        out = resampled_.data();
        out_n = resampled_.size();
    }
    if (out_n == 0) return;

    // Convert.
    pcm_.resize(out_n * 2);
    double out_sq = 0;
    for (std::size_t i = 0; i < out_n; ++i) {
        const float v = std::clamp(out[i], -1.0f, 1.0f);
        out_sq += static_cast<double>(v) * v;
        const auto s = static_cast<std::int16_t>(v * 32767.0f);
        pcm_[2 * i] = static_cast<std::uint8_t>(s);
        pcm_[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8);
    }
    const double out_rms = std::sqrt(out_sq / static_cast<double>(out_n));

    sink_->push(pcm_);
    if (archive_) archive_->append(pcm_);
    if (level_) level_(static_cast<float>(std::min(1.0, std::max(0.0, 4.0 * out_rms))));

    {
        std::lock_guard lock(stats_->last_mutex);
        stats_->last_callback = clock_->steady_now();
    }
    const std::uint64_t cb = stats_->callbacks.fetch_add(1) + 1;
    raise_peak(stats_->peak_input_milli, milli(in_rms));
    raise_peak(stats_->peak_output_milli, milli(out_rms));
    if (cb == 1 || cb % 50 == 0) {
        log::info("[recorder] cb#{} inLen={} outLen={} inRMS={:.5} outRMS={:.5} peakIn={:.5} peakOut={:.5}", cb, n,
                  out_n, in_rms, out_rms, stats_->peak_input_milli.load() / 1000.0,
                  stats_->peak_output_milli.load() / 1000.0);
    }
}

}  // namespace qm::recording
