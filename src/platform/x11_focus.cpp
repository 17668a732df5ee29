#include "platform/x11_focus.hpp"
#include "platform/x11_errors.hpp"

#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace qm::platform {

std::optional<std::uint32_t> x11_focused_window_process() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return std::nullopt;
    Display* d = open_watched_display();
    if (!d) return std::nullopt;
    std::optional<std::uint32_t> pid;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", True);
    for (Window w = focus; w != 0 && w != PointerRoot && wm_pid != None && !pid;) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data && count == 1 && format == 32)
            pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        if (pid) break;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) break;
        if (children) XFree(children);
        if (parent == root) break;
        w = parent;
    }
    const bool lost = x_connection_lost(d);
    close_watched_display(d);
    if (lost || (pid && *pid == 0)) return std::nullopt;
    return pid;
}

}  // namespace qm::platform
