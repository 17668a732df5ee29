#pragma once
// Where recognizers take audio: 16 kHz mono signed 16-bit little-endian PCM, handed over as bytes.
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "recording/audio_sink.hpp"

namespace qm::asr {

using AudioSink = recording::AudioSink;

// An audio buffer: a byte vector under its own mutex; a push appends the chunk.
class AudioBuffer final : public AudioSink {
public:
    void push(std::span<const std::uint8_t> pcm) override;
    std::vector<std::uint8_t> bytes() const;
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace qm::asr
