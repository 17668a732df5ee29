#pragma once
// The commands the page interface owns itself: the hot-word list (add_vocab, list_vocab), the two Foundry Local
// settings, the application restart (restart_app and its accessibility twin), the sherpa-onnx remote model
// information, and the vocabulary presets (list_vocab_presets, save_vocab_presets).
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace qm::commands {

inline constexpr std::string_view kLanguageHintRefused = "language hint must be empty or ISO 639-1 lowercase code";

// After trimming: exactly "ort-nightly" or "nuget"; anything else is "auto".
std::string parse_foundry_runtime_source(std::string_view value);

void add_ui_commands(CommandTable& table);

}  // namespace qm::commands
