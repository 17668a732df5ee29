#pragma once
// The commands of the coding agent's window ("lark-computer"): the answer to an approval, the page's height and
// the dismissal.
#include "commands/dispatcher.hpp"

namespace qm::commands {

// lark_computer_approve (arguments `token`, `approved`; only from the "lark-computer" window),
// lark_computer_window_resize (argument `height`) and lark_computer_window_dismiss.
void add_coding_agent_commands(CommandTable& table);

}  // namespace qm::commands
