#pragma once
// The phone server's commands of the pages: set_remote_locale, regenerate_remote_pin, list_local_ips and
// get_remote_input_status.
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_remote_input_commands(CommandTable& table);

}  // namespace qm::commands
