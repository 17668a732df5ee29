#pragma once
// The commands of the QA panel's page: the dismissal, the pin, a typed question and the record button.
#include "commands/dispatcher.hpp"

namespace qm::commands {

// qa_window_dismiss, qa_window_pin (argument `pinned`), qa_submit_text (argument `text`) and qa_toggle_recording.
void add_qa_commands(CommandTable& table);

}  // namespace qm::commands
