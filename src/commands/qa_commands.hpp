#pragma once
// The commands of the QA panel's page (the dismissal, the pin, a typed question and the record button) and of the
// coding agent's approval window ("lark-computer").
#include "commands/dispatcher.hpp"

namespace qm::commands {

// qa_window_dismiss, qa_window_pin (argument `pinned`), qa_submit_text (argument `text`) and qa_toggle_recording.
void add_qa_commands(CommandTable& table);
// lark_computer_approve (arguments `token`, `approved`; only from the "lark-computer" window),
// lark_computer_window_resize (argument `height`) and lark_computer_window_dismiss.
void add_lark_computer_commands(CommandTable& table);

}  // namespace qm::commands
