#pragma once
// X protocol errors without the default handler, which ends the process: one process-wide handler records the
// last error of each display connection, and the caller that made the request takes it.
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace qm::platform {

// Installs the recording handler (once) and enables Xlib's thread support; call before opening a display.
void install_x_error_handler();
void clear_x_error(Display* dpy);
// The last error of the connection as "<X's text> (X 错误码 <code>)", cleared by the call; none when there was none.
std::optional<std::string> take_x_error(Display* dpy);

}  // namespace qm::platform
