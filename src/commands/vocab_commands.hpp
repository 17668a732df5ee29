#pragma once
// Registers the page commands that change one hot word of the dictionary, both synchronous and working on the
// dictionary store of the shared Coordinator (state `coord`): set_vocab_enabled {id, enabled} and remove_vocab {id}
// (listing and adding are page-interface commands, ui_commands.hpp). They neither trim nor check their arguments
// and send no event; a store failure rejects the call with the store's own message.
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_vocab_commands(CommandTable& table);

}  // namespace qm::commands
