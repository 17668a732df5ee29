#pragma once
// Registers the dictation commands of the pages, all asynchronous: start_dictation, stop_dictation and
// stop_dictation_with_translation. They work on the shared Coordinator (state `coord`); the translation stop also
// on the hotkey service, which notes the translation modifier. Success answers null; a failure rejects the call
// with the dictation's own text. cancel_dictation, handle_window_hotkey_event and switch_capsule_style are hotkey
// commands (hotkey_commands.hpp).
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_dictation_commands(CommandTable& table);

}  // namespace qm::commands
