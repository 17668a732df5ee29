#include "hotkeys/x11/focused_window.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <thread>

namespace qm::hotkeys::testing {

struct FocusedWindow::Impl {
    Display* dpy = nullptr;
    Window win = 0;
    std::multiset<std::string> seen;
};

FocusedWindow::FocusedWindow() : impl_(std::make_unique<Impl>()) {
    // A busy server may refuse a connection for a moment; try for up to 10 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!impl_->dpy) {
        impl_->dpy = XOpenDisplay(nullptr);
        if (impl_->dpy || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!impl_->dpy) return;
    impl_->win = XCreateSimpleWindow(impl_->dpy, DefaultRootWindow(impl_->dpy), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(impl_->dpy, impl_->win, KeyPressMask | KeyReleaseMask);
    XMapWindow(impl_->dpy, impl_->win);
    XSync(impl_->dpy, False);
    XSetInputFocus(impl_->dpy, impl_->win, RevertToParent, CurrentTime);
    XSync(impl_->dpy, False);
}

FocusedWindow::~FocusedWindow() {
    if (impl_->dpy) XCloseDisplay(impl_->dpy);
}

bool FocusedWindow::ok() const { return impl_->dpy != nullptr; }

std::multiset<std::string> FocusedWindow::presses() {
    while (XPending(impl_->dpy) > 0) {
        XEvent ev;
        XNextEvent(impl_->dpy, &ev);
        if (ev.type != KeyPress) continue;
        const char* name = XKeysymToString(XLookupKeysym(&ev.xkey, 0));
        impl_->seen.insert(name ? name : "?");
    }
    return impl_->seen;
}

bool FocusedWindow::saw(const std::string& name, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (presses().contains(name)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Sleeps until the server sends this client something (or the time is up).
        pollfd readable{ConnectionNumber(impl_->dpy), POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(left.count()));
    }
}

void FocusedWindow::focus() {
    XRaiseWindow(impl_->dpy, impl_->win);
    XSetInputFocus(impl_->dpy, impl_->win, RevertToParent, CurrentTime);
    XSync(impl_->dpy, False);
}

void FocusedWindow::clear() {
    presses();
    impl_->seen.clear();
}

}  // namespace qm::hotkeys::testing
