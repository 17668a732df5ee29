#pragma once
// One local transcription, in one of two shapes: a buffered session collects the PCM of an offline model and
// decodes it at the end; a streaming session feeds the streaming model on a worker thread of its own while the
// user speaks, reports the growing text through a callback and answers the final text at the end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "asr/sherpa/sherpa_runtime.hpp"

namespace qm::asr {

using PartialTextCallback = std::function<void(std::string text)>;

// What a finished session answers: the trimmed text and the length of the audio it heard.
struct SherpaTranscript {
    std::string text;
    std::uint64_t audio_ms = 0;
    bool operator==(const SherpaTranscript&) const = default;
};

// What the engine seam calls on either session.
class SherpaSession {
public:
    // A buffered session for an offline (or unknown) alias; a streaming session, with its model loaded and its
    // worker running, for the streaming model.
    static std::expected<std::shared_ptr<SherpaSession>, std::string> start(std::shared_ptr<SherpaOnnxRuntime> runtime,
                                                                             std::string alias,
                                                                             std::optional<std::string> hint,
                                                                             PartialTextCallback on_partial);
    virtual ~SherpaSession() = default;
    SherpaSession(const SherpaSession&) = delete;
    SherpaSession& operator=(const SherpaSession&) = delete;

    const std::string& alias() const { return alias_; }
    const std::optional<std::string>& hint() const { return hint_; }

    // Copies the chunk and returns at once.
    virtual void push(std::span<const std::uint8_t> pcm) = 0;
    // Ends the session's activity; a running finish answers cancelled, and a load under way for the session is
    // asked to give up.
    virtual void stop() = 0;
    // Finishes under `limit`: the text (trimmed) and the audio length.
    virtual std::expected<SherpaTranscript, std::string> transcribe(std::chrono::nanoseconds limit) = 0;

protected:
    SherpaSession(std::shared_ptr<SherpaOnnxRuntime> runtime, std::string alias, std::optional<std::string> hint);

    std::shared_ptr<SherpaOnnxRuntime> runtime_;
    std::string alias_;
    std::optional<std::string> hint_;
    // Raised by each stop: a finish that began under an older value was overtaken and answers cancelled.
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace qm::asr
