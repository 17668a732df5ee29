#pragma once
// One local transcription: a buffered session collects the PCM of an offline model and decodes it at the end; a
// streaming session feeds the streaming model on a worker thread of its own while the user speaks, reports the
// growing text through a callback and answers the final text at the end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asr/local/sherpa_runtime.hpp"

namespace qm::asr {

using PartialTextCallback = std::function<void(std::string text)>;

enum class SherpaSessionKind { Buffered, Streaming };

// Text and audio length in milliseconds.
using SherpaTranscript = std::pair<std::string, std::uint64_t>;

// The OS name of a streaming worker thread is this prefix cut to the 15 bytes a thread name may hold; the full
// name ("<prefix><alias>") is what the logs show.
inline constexpr std::string_view kSherpaWorkerPrefix = "wordlark-sherpa-online-";

class SherpaSession : public std::enable_shared_from_this<SherpaSession> {
public:
    // A buffered session for an offline (or unknown) alias; a streaming session, with its model loaded and its
    // worker running, for the streaming model.
    static std::expected<std::shared_ptr<SherpaSession>, std::string> start(std::shared_ptr<SherpaOnnxRuntime> runtime,
                                                                             std::string alias,
                                                                             std::optional<std::string> hint,
                                                                             PartialTextCallback on_partial);
    ~SherpaSession();

    SherpaSessionKind kind() const { return kind_; }
    const std::string& alias() const { return alias_; }
    const std::optional<std::string>& hint() const { return hint_; }

    // Copies the chunk and returns at once.
    void push(std::span<const std::uint8_t> pcm);
    // Ends the session's activity: the worker is told to cancel and joined; a running finish answers cancelled.
    void stop();
    // Finishes under `limit`: the text (trimmed) and the audio length.
    std::expected<SherpaTranscript, std::string> transcribe(std::chrono::nanoseconds limit);

    struct Worker;  // the streaming worker's shared state

private:
    SherpaSession(SherpaSessionKind kind, std::shared_ptr<SherpaOnnxRuntime> runtime, std::string alias,
                  std::optional<std::string> hint);

    SherpaSessionKind kind_;
    std::shared_ptr<SherpaOnnxRuntime> runtime_;
    std::string alias_;
    std::optional<std::string> hint_;
    std::atomic<std::uint64_t> generation_{0};

    std::mutex mutex_;
    std::vector<std::uint8_t> buffer_;       // buffered kind
    std::shared_ptr<Worker> worker_;         // streaming kind, until a finish or a stop takes it
};

// Logs the end of a streaming transcription and records its timings and error on the runtime.
void log_sherpa_streaming_finished(SherpaOnnxRuntime& runtime, std::string_view alias, std::uint64_t audio_ms,
                                   std::uint64_t elapsed_ms, const std::optional<std::string>& error);

// The worker's transcript: the committed segments and the running one.
struct StreamingTranscript {
    std::string committed;
    std::string segment;
    std::string last_reported;
};
std::string streaming_final_text(const StreamingTranscript& transcript);
// One update after a decoding step: reports the change through the callback (only the new end when the text
// grew), and commits the segment at an endpoint when `check_endpoint` is set.
void update_streaming_transcript(StreamingTranscript& transcript, OnlineStream& stream, bool check_endpoint,
                                 const std::atomic<bool>& stopped, const PartialTextCallback& on_partial);

}  // namespace qm::asr
