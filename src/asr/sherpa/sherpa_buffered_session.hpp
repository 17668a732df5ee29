#pragma once
// The session of an offline model: the audio is kept until the finish decodes it in one piece.
#include <mutex>
#include <vector>

#include "asr/sherpa/sherpa_session.hpp"

namespace qm::asr {

class SherpaBufferedSession final : public SherpaSession {
public:
    SherpaBufferedSession(std::shared_ptr<SherpaOnnxRuntime> runtime, std::string alias,
                          std::optional<std::string> hint);
    void push(std::span<const std::uint8_t> pcm) override;
    void stop() override;
    std::expected<SherpaTranscript, std::string> transcribe(std::chrono::nanoseconds limit) override;

private:
    std::mutex mutex_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace qm::asr
