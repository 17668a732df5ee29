#pragma once
// The session of the streaming model: a worker thread of its own decodes the audio while the user speaks and
// reports the growing text.
#include <atomic>
#include <mutex>
#include <string_view>

#include "asr/sherpa/sherpa_session.hpp"

namespace qm::asr {

// The OS name of a streaming worker thread is this prefix cut to the 15 bytes a thread name may hold; the full
// name ("<prefix><alias>") is what the logs show.
inline constexpr std::string_view kSherpaWorkerPrefix = "wordlark-sherpa-online-";

class SherpaStreamingSession final : public SherpaSession {
public:
    struct Worker;  // the worker's shared state

    // Loads the model, takes a share of its recognizer and starts the worker.
    static std::expected<std::shared_ptr<SherpaStreamingSession>, std::string> start(
        std::shared_ptr<SherpaOnnxRuntime> runtime, std::string alias, std::optional<std::string> hint,
        PartialTextCallback on_partial);
    SherpaStreamingSession(std::shared_ptr<SherpaOnnxRuntime> runtime, std::string alias,
                           std::optional<std::string> hint, std::shared_ptr<Worker> worker);
    ~SherpaStreamingSession() override;

    void push(std::span<const std::uint8_t> pcm) override;
    // The worker is told to cancel and joined.
    void stop() override;
    std::expected<SherpaTranscript, std::string> transcribe(std::chrono::nanoseconds limit) override;

private:
    std::shared_ptr<Worker> take_worker();

    std::mutex mutex_;
    std::shared_ptr<Worker> worker_;  // until a finish or a stop takes it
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
