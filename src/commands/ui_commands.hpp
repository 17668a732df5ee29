#pragma once
// The commands the page interface owns itself: the hot-word list (add_vocab, list_vocab), the application restart
// (restart_app and its accessibility twin) and the vocabulary presets (list_vocab_presets, save_vocab_presets).
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_ui_commands(CommandTable& table);

}  // namespace qm::commands
