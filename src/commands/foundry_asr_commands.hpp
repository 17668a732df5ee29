#pragma once
// The pages' commands of the Foundry Local Whisper engine: the model catalog with the runtime's cache state, the
// engine status, preparing a model with progress events, cancelling that, releasing it, deleting a model's cached
// files, and a model's folder (answered or opened). The three preference setters live with the page interface's
// own commands.
#include <expected>
#include <string>

#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_foundry_asr_commands(CommandTable& table);

// The `modelAlias` argument of the Foundry Local commands: one of the Whisper models of the catalog, or the
// unknown-alias text.
std::expected<std::string, std::string> known_foundry_alias(std::string alias);
using FoundryModelAlias = Checked<std::string, &known_foundry_alias>;

}  // namespace qm::commands
