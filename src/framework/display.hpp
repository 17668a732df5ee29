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

// Ends this process and starts the program anew with the same command line (used by AppHandle::restart).
[[noreturn]] void restart_process();

}  // namespace qm::framework
