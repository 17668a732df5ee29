#pragma once
// The provider commands of the settings pages: the model list of the active speech or language-model provider,
// and a real round trip that tests its stored credentials. Each answers one result or one rejection text.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace qm::commands {

// The model ids of the active provider of `kind` ("asr" or "llm"), read by polish/model_list.hpp.
TextResult<std::vector<std::string>> list_provider_models(std::string_view kind);

// "/audio/transcriptions" beside the base URL, or "endpointInvalid".
TextOrError transcriptions_endpoint_url(std::string_view base);
// A WAV file of `ms` milliseconds of silence (16 kHz, 16-bit mono).
std::vector<std::uint8_t> silent_wav_clip(std::uint32_t ms);

// Nothing on success, else the rejection text. The clock paces the upload test's retries.
TextStatus validate_provider_credentials(std::string_view kind, const std::shared_ptr<Clock>& clock = {});

}  // namespace qm::commands
