#pragma once
// The shell's own commands for the pages: window commands of the capsule and the main window, quitting, and
// the pages' error log.
#include "commands/dispatcher.hpp"

namespace qm::shell {

// log_client_error, set_windows_capsule_collapsed, save_windows_capsule_position,
// reset_windows_capsule_position, hide_capsule_window, set_windows_caption_theme, show_main_window_command,
// quit_application.
void add_shell_commands(commands::CommandTable& table);

}  // namespace qm::shell
