#pragma once
// Transcription of one recorded utterance with the Foundry Local Whisper engine: the session's audio goes into a
// temporary WAV file, the model is prepared, the runtime transcribes the file under the caller's time limit, and the
// file is deleted once the runtime is done with it.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "asr/local_engines/local_engines.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace qm::asr::foundry {

struct FoundryTranscript {
    std::string text;
    std::uint64_t audio_ms = 0;
};

inline constexpr std::string_view kFoundryTranscriptionCancelled = "Foundry Local Whisper transcription cancelled";

// <temp>/Wordlark/foundry-local-asr/foundry-whisper-<uuid>.wav with the samples (a last odd byte is ignored).
Result<std::filesystem::path> write_foundry_temp_wav(const std::filesystem::path& temp_root,
                                                     std::span<const std::uint8_t> pcm);
void remove_temp_wav(const std::filesystem::path& path);

Result<FoundryTranscript> foundry_transcribe(const FoundryProvider& session, Clock::Duration limit);

}  // namespace qm::asr::foundry
