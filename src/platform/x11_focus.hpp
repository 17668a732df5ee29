#pragma once
// The process that owns the window with the keyboard focus on the X display named by DISPLAY: the focus window or
// its nearest ancestor that carries _NET_WM_PID. None without a display, a focus window or such a property.
#include <cstdint>
#include <optional>

namespace qm::platform {

std::optional<std::uint32_t> x11_focused_window_process();

}  // namespace qm::platform
