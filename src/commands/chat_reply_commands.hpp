#pragma once
// The chat-reply assistant's page commands: replies from the clipboard and from a screenshot, and "fill again".
// The chat-message bridge has its own (chat_bridge_commands.hpp).
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_chat_reply_commands(CommandTable& table);

}  // namespace qm::commands
