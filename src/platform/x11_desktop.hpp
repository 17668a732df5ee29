#pragma once
// The window manager over an X display: the foreground window is the window with the input focus (or the one the
// window manager names active), a window's process is its _NET_WM_PID, its title _NET_WM_NAME or WM_NAME, and a
// foreground request asks the window manager (or, without one, raises the window and gives it the focus).
// Extended styles have no X meaning; they are kept per window so that the capsule's logic reads back what it set.
#include <memory>

#include "platform/foreground_window.hpp"

namespace qm::platform {

// None when DISPLAY is unset or cannot be opened.
std::shared_ptr<WindowManager> open_x11_desktop();

}  // namespace qm::platform
