#include "linux/host_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

namespace wordlark {

HostWindow::~HostWindow() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool HostWindow::Open(std::string& error) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        error = "cannot open the X display";
        return false;
    }
    display_ = d;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 80, 0, 0, 0);
    long pid = static_cast<long>(::getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XStoreName(d, w, "wordlark-ime-host");
    XSelectInput(d, w, ExposureMask);
    XMapRaised(d, w);
    XSync(d, False);
    for (int i = 0; i < 100; ++i) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) break;
        usleep(10000);
    }
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    window_ = w;
    return true;
}

}  // namespace wordlark
