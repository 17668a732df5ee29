#pragma once
// The Volcengine streaming session of one dictation or spoken question: one WebSocket connection, audio streamed
// in 200 ms frames, partial text handed to a listener as it grows, and the final text at the end.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asr/asr_error.hpp"
#include "asr/stream_handlers.hpp"
#include "asr/wait.hpp"
#include "core/clock.hpp"
#include "persistence/credentials/provider_settings.hpp"
#include "persistence/dictionary/hotword_lists.hpp"
#include "recording/audio_sink.hpp"

namespace qm::asr {

class WsConnection;

inline constexpr const char* kVolcengineHostEnv = "QUILLMATE_VOLCENGINE_HOST";
inline constexpr std::string_view kVolcengineDefaultHost = "openspeech.bytedance.com";
inline constexpr std::string_view kVolcenginePath = "/api/v3/sauc/bigmodel_async";
inline constexpr std::size_t kVolcengineFrameBytes = 6400;
inline constexpr auto kVolcengineDrainLimit = std::chrono::milliseconds(800);
inline constexpr auto kVolcengineFinalLimit = std::chrono::seconds(12);

// The endpoint's host (and port): QUILLMATE_VOLCENGINE_HOST when set, else the service's own.
std::string volcengine_host();
// Trimmed; an empty text or one of the old streaming resource family becomes "volc.seedasr.sauc.duration".
std::string normalize_volcengine_resource_id(std::string_view id);

struct VolcengineFinal {
    std::string text;
    std::uint64_t elapsed_ms = 0;
};

struct VolcengineOptions {
    std::shared_ptr<Clock> clock;        // none: the system clock
    std::optional<std::string> host;     // none: volcengine_host()
};

class VolcengineClient final : public recording::AudioSink, public std::enable_shared_from_this<VolcengineClient> {
public:
    using Listener = std::function<void(const std::string& piece)>;

    static std::shared_ptr<VolcengineClient> create(creds::VolcengineAsrConfig config,
                                                    std::vector<vocab::HotwordEntry> hotwords,
                                                    VolcengineOptions options = {});
    ~VolcengineClient() override;

    void set_transcript_listener(Listener listener);
    // Blocking; a close during it makes it fail.
    std::expected<void, AsrError> connect(std::stop_token stop = {});
    // The session's AudioSink: cut into 200 ms frames and queued; dropped while not active.
    void push(std::span<const std::uint8_t> pcm) override;
    // Waits (at most 800 ms) for the queued frames, then queues the remainder and the last packet behind them.
    std::expected<void, AsrError> finish();
    // Waits at most 12 s (less what finish already spent on its last write).
    std::expected<VolcengineFinal, AsrError> await_final();
    void close_audio();

    // Test and log helpers.
    std::uint64_t frames_sent() const;
    std::uint64_t bytes_sent() const;

private:
    using Outcome = FinalReceiver<VolcengineFinal>::Outcome;
    VolcengineClient(creds::VolcengineAsrConfig config, std::vector<vocab::HotwordEntry> hotwords,
                     VolcengineOptions options);

    void on_binary(const std::string& data);
    void end_without_final(const AsrError& error);
    void deliver(std::expected<VolcengineFinal, AsrError> outcome);
    std::optional<VolcengineFinal> cached_partial();
    void queue_frame(std::shared_ptr<WsConnection> conn, std::uint32_t sequence, std::vector<std::uint8_t> bytes);
    void frame_done();
    std::uint64_t since_connected_ms() const;

    const creds::VolcengineAsrConfig config_;
    const std::vector<vocab::HotwordEntry> hotwords_;
    const std::shared_ptr<Clock> clock_;
    const std::string host_;

    mutable std::mutex mutex_;  // the session state
    std::shared_ptr<Outcome> sender_;
    std::shared_ptr<WsConnection> writer_;
    bool queue_open_ = false;
    std::vector<std::uint8_t> buffer_;
    std::string partial_;
    std::string delivered_;
    std::optional<Clock::SteadyTime> connected_at_;
    std::uint64_t bytes_sent_ = 0;
    std::uint64_t frames_sent_ = 0;
    std::uint32_t next_sequence_ = 0;
    bool active_ = false;
    std::shared_ptr<Event> closed_ = std::make_shared<Event>();

    FinalReceiver<VolcengineFinal> receiver_;

    std::mutex listener_mutex_;
    Listener listener_;

    std::atomic<std::uint64_t> pending_{0};
    std::mutex drained_mutex_;
    std::shared_ptr<Event> drained_ = std::make_shared<Event>();
};

}  // namespace qm::asr
