#pragma once
// The DashScope realtime recognition session of one dictation or spoken question: audio is held until the
// service has started the task, then streamed in 100 ms frames; finish sends the remainder and finish-task; the
// outcome (the transcript or a failure) is delivered once.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asr/asr_error.hpp"
#include "asr/bailian/bailian_protocol.hpp"
#include "asr/stream_handlers.hpp"
#include "asr/wait.hpp"
#include "core/clock.hpp"
#include "persistence/credentials/provider_endpoints.hpp"
#include "persistence/credentials/provider_settings.hpp"
#include "recording/audio_sink.hpp"

namespace qm::asr {

class WsConnection;

inline constexpr auto kBailianStartLimit = std::chrono::seconds(5);
inline constexpr auto kBailianFinalLimit = std::chrono::seconds(12);

// The configured URL trimmed, or the default endpoint when it is blank.
std::string bailian_default_url(const creds::BailianAsrConfig& config);

class BailianClient final : public recording::AudioSink, public std::enable_shared_from_this<BailianClient> {
public:
    static std::shared_ptr<BailianClient> create(creds::BailianAsrConfig config, std::shared_ptr<Clock> clock = {});
    ~BailianClient() override;

    std::expected<void, AsrError> connect(std::stop_token stop = {});
    void push(std::span<const std::uint8_t> pcm) override;
    std::expected<void, AsrError> finish();
    std::expected<FinalTranscript, AsrError> await_final();
    void close();

private:
    using Outcome = FinalReceiver<FinalTranscript>::Outcome;
    BailianClient(creds::BailianAsrConfig config, std::shared_ptr<Clock> clock);

    bool handle_event(const std::string& text);
    void on_stream_end(const AsrError& failure);
    void complete(std::optional<AsrError> failure);
    void queue_audio_locked(std::vector<std::vector<std::uint8_t>> frames);

    const creds::BailianAsrConfig config_;
    const std::shared_ptr<Clock> clock_;

    std::mutex mutex_;  // the session state
    std::shared_ptr<Outcome> sender_;
    std::shared_ptr<WsConnection> writer_;
    bool audio_open_ = false;
    std::string task_id_;
    std::vector<std::uint8_t> pre_buffer_;
    std::vector<std::uint8_t> pending_;
    bailian::SentenceRecord sentences_;
    std::optional<Clock::SteadyTime> connected_at_;
    std::uint64_t audio_bytes_ = 0;
    bool started_ = false;
    bool done_ = false;
    std::shared_ptr<Event> start_ = std::make_shared<Event>();
    std::shared_ptr<Event> closed_ = std::make_shared<Event>();
    bool reading_done_ = false;

    FinalReceiver<FinalTranscript> receiver_;
};

}  // namespace qm::asr
