#pragma once
// The chat-reply assistant's page commands: replies from the clipboard and from a screenshot, "fill again", the
// chat-message bridge (configure, status, recent messages) and the status of the companion customer library.
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_chat_reply_commands(CommandTable& table);

}  // namespace qm::commands
