#pragma once
// The audio of a streaming cloud session recorded before (and while) the session connects: queued in push order,
// then flushed to the session's sink when it is attached, so that nothing is lost or reordered.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "asr/speech_backends.hpp"
#include "asr/local_engines/local_engines.hpp"

namespace qm::coord {

using asr::AudioBuffer;
using asr::AudioSink;
using asr::FoundryProvider;
using asr::LocalStreamingSession;
using asr::StreamingAsrClient;
using asr::TextOrError;
using asr::TokenCallback;
using asr::WhisperCompatibleSettings;

class PendingAudioBuffer final : public AudioSink {
public:
    // Goes straight to the attached sink once one is attached and no flush is running; queued otherwise.
    void push(std::span<const std::uint8_t> pcm) override;
    // Drains the queue into `sink` in passes (pushing outside the lock), then installs it with the queue empty.
    // The number of bytes flushed.
    std::size_t attach(std::shared_ptr<AudioSink> sink);

    std::size_t queued_bytes() const;
    bool attached() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> queued_;
    std::shared_ptr<AudioSink> sink_;
    bool flushing_ = false;
};

// The operation of audio capture of that name.
inline std::size_t attach_audio_sink(PendingAudioBuffer& buffer, std::shared_ptr<AudioSink> sink) {
    return buffer.attach(std::move(sink));
}

}  // namespace qm::coord
