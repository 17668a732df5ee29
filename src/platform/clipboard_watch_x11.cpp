#include "platform/clipboard_watch.hpp"

#include <mutex>

#include "platform/x11_errors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status

namespace qm::platform {

namespace {

class X11ClipboardChanges final : public ClipboardChanges {
public:
    X11ClipboardChanges(Display* display, int event_base) : display_(display), event_base_(event_base) {}
    ~X11ClipboardChanges() override { XCloseDisplay(display_); }

    // Drains the owner-change notices that arrived since the last reading.
    std::uint64_t sequence_number() override {
        std::lock_guard lock(mutex_);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == event_base_ + XFixesSelectionNotify) ++changes_;
        }
        return changes_;
    }

private:
    std::mutex mutex_;
    Display* display_;
    int event_base_;
    std::uint64_t changes_ = 0;
};

class FixedClipboardChanges final : public ClipboardChanges {
public:
    std::uint64_t sequence_number() override { return 0; }
};

}  // namespace

std::shared_ptr<ClipboardChanges> open_x11_clipboard_changes(std::string* error) {
    install_x_error_handler();
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        if (error) *error = "no X display";
        return nullptr;
    }
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base)) {
        if (error) *error = "the X display has no XFixes extension";
        XCloseDisplay(display);
        return nullptr;
    }
    int major = 0, minor = 0;
    XFixesQueryVersion(display, &major, &minor);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    XFixesSelectSelectionInput(display, DefaultRootWindow(display), clipboard,
                               XFixesSetSelectionOwnerNotifyMask);
    XSync(display, False);
    return std::make_shared<X11ClipboardChanges>(display, event_base);
}

std::shared_ptr<ClipboardChanges> clipboard_changes_for(const std::shared_ptr<Clipboard>& clipboard) {
    if (auto stand_in = std::dynamic_pointer_cast<StandInClipboard>(clipboard))
        return std::make_shared<StandInClipboardChanges>(std::move(stand_in));
    if (auto x11 = open_x11_clipboard_changes()) return x11;
    return std::make_shared<FixedClipboardChanges>();
}

}  // namespace qm::platform
