#pragma once
// The pages' commands of the Foundry Local Whisper engine: the model catalog with the runtime's cache state, the
// engine status, preparing a model with progress events, cancelling that, releasing it, deleting a model's cached
// files, a model's folder (answered or opened), and the engine's three preferences (model, language hint, runtime
// source).
#include <expected>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace qm::commands {

inline constexpr std::string_view kLanguageHintRefused = "language hint must be empty or ISO 639-1 lowercase code";

void add_foundry_asr_commands(CommandTable& table);

// The `modelAlias` argument of the Foundry Local commands: one of the Whisper models of the catalog, or the
// unknown-alias text.
std::expected<std::string, std::string> known_foundry_alias(std::string alias);
using FoundryModelAlias = Checked<std::string, &known_foundry_alias>;

}  // namespace qm::commands
