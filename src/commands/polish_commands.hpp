#pragma once
// The page commands of text polishing and of the provider checks: get_default_style_system_prompts (synchronous),
// list_provider_models and validate_provider_credentials (asynchronous).
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_polish_commands(CommandTable& table);

}  // namespace qm::commands
