#pragma once
// Where captured speech goes: 16 kHz mono signed 16-bit little-endian PCM, handed over as whole samples in
// capture order. Every implementation is callable from any thread, only buffers, queues or forwards, and never
// waits on the network.
#include <cstdint>
#include <span>

namespace qm::recording {

inline constexpr std::uint32_t kSessionSampleRate = 16000;
inline constexpr std::uint32_t kSessionBytesPerSecond = 32000;
inline constexpr std::uint32_t kSessionBytesPerMs = 32;

class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void push(std::span<const std::uint8_t> pcm) = 0;
};

}  // namespace qm::recording
