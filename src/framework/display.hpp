#pragma once
// The display back end of the windows: WebKitGTK windows on a display, and headless otherwise (nothing is drawn,
// the window state is all there is).
#include "framework/app.hpp"

namespace qm::framework {

bool display_available();
void display_init(const AppHandle& app);
void display_window_created(const AppHandle& app, const Window& window);
void display_pump();
void display_shutdown();
// Hands the window to the window manager's move-drag while the primary button is held (main thread only).
// False when the window has no view on a display, so there is nothing to move.
bool display_begin_move_drag(const std::string& label);
// True while the primary button is still held, that is while a move-drag goes on (main thread only).
bool display_primary_button_held();
// Takes the position the window has on the display into its window state, after the user moved it (main thread
// only); false when the window has no view.
bool display_take_window_position(const std::string& label);

// Ends this process and starts the program anew with the same command line (used by AppHandle::restart).
[[noreturn]] void restart_process();

}  // namespace qm::framework
