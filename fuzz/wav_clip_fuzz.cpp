// The WAV-fed microphone's file reader on any bytes: a file it accepts has a playable rate and channel count and
// holds whole frames, all within the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/audio_capture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto clip = qm::platform::parse_wav_clip(std::span<const std::uint8_t>(data, size), "fuzz.wav");
    if (!clip) return 0;
    const auto& c = clip->config;
    if (c.sample_rate == 0 || c.channels == 0 || clip->data.size() > size) std::abort();
    std::size_t sample = 2;
    switch (c.format) {
        case qm::platform::SampleFormat::I8:
        case qm::platform::SampleFormat::U8: sample = 1; break;
        case qm::platform::SampleFormat::I16:
        case qm::platform::SampleFormat::U16: sample = 2; break;
        case qm::platform::SampleFormat::I32:
        case qm::platform::SampleFormat::F32: sample = 4; break;
        case qm::platform::SampleFormat::F64: sample = 8; break;
    }
    if (clip->data.size() % (sample * c.channels) != 0) std::abort();
    return 0;
}
