#pragma once
// Handing a command-line intent to the running program: at start-up (the last step of setup) and when a later
// launch hands its command line over (on_second_instance).
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "lib/cli/cli_intent.hpp"
#include "coordinator/coordinator.hpp"

namespace qm::shell {

// Dispatches the intent: the toggles on a new named thread each, the cancel at once on the calling (main)
// thread. Without a registered Coordinator the intent is dropped with a warning. Returns at once.
void deliver_cli_intent(const framework::AppHandle& app, CliIntent intent);

// The single-instance callback: an intent is dispatched; a launch without one brings the main window to the
// front unless the user starts minimized.
void on_second_instance(framework::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// The bodies of the two toggle threads.
void cli_toggle_qa(coord::Coordinator& coordinator);
void cli_toggle_dictation(coord::Coordinator& coordinator);

// Names the calling thread (cut to the 15 characters the system keeps).
void set_current_thread_name(std::string_view name);

}  // namespace qm::shell
