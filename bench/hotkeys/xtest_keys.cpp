#include "xtest_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qm::bench {

struct XTestKeys::Impl {
    Display* dpy = nullptr;
};

XTestKeys::XTestKeys() : impl_(std::make_unique<Impl>()) {
    if (std::getenv("DISPLAY")) impl_->dpy = XOpenDisplay(nullptr);
}

XTestKeys::~XTestKeys() {
    if (impl_->dpy) XCloseDisplay(impl_->dpy);
}

void XTestKeys::send(std::uint32_t vk, bool down) {
    if (!impl_->dpy) return;
    KeySym sym = NoSymbol;
    if (vk == 0xA3) sym = XK_Control_R;
    else if (vk == 0xA2) sym = XK_Control_L;
    else if (vk >= 0x41 && vk <= 0x5A) sym = XK_a + (vk - 0x41);
    KeyCode code = XKeysymToKeycode(impl_->dpy, sym);
    XTestFakeKeyEvent(impl_->dpy, code, down ? True : False, CurrentTime);
    XFlush(impl_->dpy);
}

}  // namespace qm::bench
