#include "platform/x11_desktop.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

// After gtest: Xlib's macros (None, Status) would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace qm::platform {
namespace {

// A client of the private display with plain top-level windows, as another program would create them.
class OtherProgram {
public:
    OtherProgram() : dpy_(XOpenDisplay(nullptr)) {}
    ~OtherProgram() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    Window open(const std::string& utf8_title, unsigned long pid) {
        Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 200, 100, 0, 0, 0);
        XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_NAME", False), XInternAtom(dpy_, "UTF8_STRING", False), 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(utf8_title.data()),
                        static_cast<int>(utf8_title.size()));
        XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(dpy_, w);
        XSync(dpy_, False);
        return w;
    }
    // A child window (a text field) inside a top-level window.
    Window child_of(Window parent) {
        Window w = XCreateSimpleWindow(dpy_, parent, 5, 5, 50, 20, 0, 0, 0);
        XMapWindow(dpy_, w);
        XSync(dpy_, False);
        return w;
    }
    void focus(Window w) {
        XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }
    void close(Window w) {
        XDestroyWindow(dpy_, w);
        XSync(dpy_, False);
    }
    Window focused() {
        Window f = 0;
        int revert = 0;
        XGetInputFocus(dpy_, &f, &revert);
        return f;
    }

private:
    Display* dpy_;
};

TEST(X11DesktopTest, ForegroundTitleProcessAndFocusRequestsFollowTheDisplay) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    OtherProgram other;
    ASSERT_TRUE(other.ok());
    auto desktop = open_x11_desktop();
    ASSERT_NE(desktop, nullptr);

    EXPECT_EQ(desktop->foreground_window(), 0u);  // focus on the root: no window in front

    const Window editor = other.open("客户备注 - 编辑器", 4242);
    const Window field = other.child_of(editor);
    const Window chat = other.open("chat", 5151);
    other.focus(field);

    // The focused text field belongs to the editor's top-level window, which names its process and title.
    EXPECT_EQ(desktop->foreground_window(), editor);
    EXPECT_EQ(desktop->window_thread_process(editor).process_id, 4242u);
    EXPECT_EQ(desktop->window_text(editor, 256), u"客户备注 - 编辑器");
    EXPECT_EQ(desktop->window_text_length(editor), 10);
    EXPECT_EQ(desktop->window_text(editor, 3), u"客户");  // room for the terminator, as the Windows call keeps
    EXPECT_EQ(desktop->gui_thread_focus(4242), field);
    EXPECT_EQ(desktop->gui_thread_focus(5151), 0u);
    EXPECT_TRUE(desktop->is_window(chat));
    EXPECT_FALSE(desktop->is_iconic(chat));

    // Bringing another window forward moves the input focus there (no window manager runs on the display).
    EXPECT_TRUE(desktop->set_foreground_window(chat));
    EXPECT_EQ(other.focused(), chat);
    EXPECT_EQ(desktop->foreground_window(), chat);

    // A hidden window counts as minimised and comes back with a restore.
    desktop->show_window(chat, ShowCommand::Hide);
    EXPECT_TRUE(desktop->is_iconic(chat));
    desktop->show_window(chat, ShowCommand::Restore);
    EXPECT_FALSE(desktop->is_iconic(chat));

    // A window that is gone is no window, and asking about it does not end the process.
    other.close(editor);
    EXPECT_FALSE(desktop->is_window(editor));
    EXPECT_FALSE(desktop->set_foreground_window(editor));
    EXPECT_EQ(desktop->window_thread_process(editor).process_id, 0u);
    EXPECT_EQ(desktop->window_text(editor, 256), u"");
}

TEST(X11DesktopTest, NoDisplayMeansNoDesktop) {
    testsupport::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(open_x11_desktop(), nullptr);
}

}  // namespace
}  // namespace qm::platform
