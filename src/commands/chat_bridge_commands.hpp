#pragma once
// The chat-message bridge's page commands: configure, status and recent messages, and the status of the companion
// customer library.
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_chat_bridge_commands(CommandTable& table);

}  // namespace qm::commands
