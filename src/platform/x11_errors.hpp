#pragma once
// X protocol errors without the default handler, which ends the process: one process-wide handler records the
// last error of each display connection, and the caller that made the request takes it.
//
// Losing a connection (the X server went away) ends the process under Xlib's default handling. The program's own
// connections (hotkeys, typing, clipboard) are watched instead: losing one of them marks it lost, every further
// call on it returns at once, and its owner reports the failure and opens a new connection later.
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace qm::platform {

// Installs the recording handler (once) and enables Xlib's thread support; call before opening a display.
void install_x_error_handler();
void clear_x_error(Display* dpy);
// The last error of the connection as "<X's text> (X 错误码 <code>)", cleared by the call; none when there was none.
std::optional<std::string> take_x_error(Display* dpy);

// Opens the display named by DISPLAY (or `name`) as one of the program's own watched connections; null when it
// cannot be opened.
Display* open_watched_display(const char* name = nullptr);
// Whether the connection was lost (as far as the last request on it showed).
bool x_connection_lost(Display* dpy);
// Looks at the connection now (reads what the server sent, without waiting): false when it is lost.
bool x_connection_alive(Display* dpy);
// Closes a connection opened by open_watched_display (a lost one is only forgotten).
void close_watched_display(Display* dpy);

}  // namespace qm::platform
