#include "platform/x11_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/utf.hpp"
#include "platform/x11_errors.hpp"

namespace qm::platform {

namespace {

class X11Desktop final : public WindowManager {
public:
    explicit X11Desktop(Display* dpy) : dpy_(dpy) { attach(); }

    // A lost connection is replaced by a new one (the display may be back); without one, calls see no windows.
    // The caller holds mutex_.
    void reconnect_if_lost() {
        if (x_connection_alive(dpy_)) return;
        Display* fresh = open_watched_display(name_.c_str());
        if (fresh == nullptr) return;
        close_watched_display(dpy_);
        dpy_ = fresh;
        attach();
    }

    void attach() {
        if (const char* name = DisplayString(dpy_)) name_ = name;
        root_ = DefaultRootWindow(dpy_);
        net_active_ = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
        net_wm_pid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
        net_wm_name_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
        utf8_string_ = XInternAtom(dpy_, "UTF8_STRING", False);
        wm_state_ = XInternAtom(dpy_, "WM_STATE", False);
        net_wm_state_ = XInternAtom(dpy_, "_NET_WM_STATE", False);
        net_wm_state_above_ = XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False);
        net_supporting_ = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    }
    ~X11Desktop() override { close_watched_display(dpy_); }

    std::uint32_t current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

    NativeWindow foreground_window() override {
        std::lock_guard lock(mutex_);
        reconnect_if_lost();
        if (window_manager_running()) {
            if (auto active = window_property(root_, net_active_, XA_WINDOW); active && *active != 0)
                return client_of(static_cast<Window>(*active));
        }
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy_, &focus, &revert);
        if (focus == None || focus == PointerRoot || focus == root_) return 0;
        return client_of(focus);
    }

    NativeWindow find_window_by_title(const std::u16string& title) override {
        std::lock_guard lock(mutex_);
        reconnect_if_lost();
        return find_by_title(root_, title, 0);
    }

    WindowThreadProcess window_thread_process(NativeWindow window) override {
        std::lock_guard lock(mutex_);
        reconnect_if_lost();
        const auto pid = process_of(static_cast<Window>(window));
        // X has no GUI threads: a process stands for its one thread.
        return {pid, pid};
    }

    bool is_window(NativeWindow window) override {
        std::lock_guard lock(mutex_);
        reconnect_if_lost();
        XWindowAttributes attrs;
        return valid(static_cast<Window>(window), attrs);
    }

    bool is_iconic(NativeWindow window) override {
        std::lock_guard lock(mutex_);
        reconnect_if_lost();
        if (auto state = window_property(static_cast<Window>(window), wm_state_, wm_state_))
            return *state == IconicState;
        XWindowAttributes attrs;
        return valid(static_cast<Window>(window), attrs) && attrs.map_state != IsViewable;
    }

    int window_text_length(NativeWindow window) override {
        std::lock_guard lock(mutex_);
        reconnect_if_lost();
        return static_cast<int>(title_of(static_cast<Window>(window)).size());
    }

    std::u16string window_text(NativeWindow window, int max_units) override {
        std::lock_guard lock(mutex_);
        reconnect_if_lost();
        std::u16string title = title_of(static_cast<Window>(window));
        if (max_units <= 0) return {};
        // Like GetWindowText: room for the terminator, so at most max_units - 1 units.
        const auto keep = static_cast<std::size_t>(max_units - 1);
        if (title.size() > keep) title.resize(keep);
        return title;
    }

    std::uint32_t ex_style(NativeWindow window) override {
        std::lock_guard lock(mutex_);
        reconnect_if_lost();
        auto it = ex_styles_.find(window);
        return it == ex_styles_.end() ? 0 : it->second;
    }

    void set_ex_style(NativeWindow window, std::uint32_t style) override {
        std::lock_guard lock(mutex_);
        reconnect_if_lost();
        ex_styles_[window] = style;
    }

    bool show_window(NativeWindow window, ShowCommand command) override {
        std::lock_guard lock(mutex_);
        reconnect_if_lost();
        const auto w = static_cast<Window>(window);
        XWindowAttributes attrs;
        if (!valid(w, attrs)) return false;
        const bool was_visible = attrs.map_state == IsViewable;
        clear_x_error(dpy_);
        if (command == ShowCommand::Hide) XUnmapWindow(dpy_, w);
        else XMapRaised(dpy_, w);
        XSync(dpy_, False);
        take_x_error(dpy_);
        return was_visible;  // like ShowWindow: whether the window was visible before
    }

    bool set_window_pos(NativeWindow window, ZOrder order, std::uint32_t flags) override {
        std::lock_guard lock(mutex_);
        reconnect_if_lost();
        const auto w = static_cast<Window>(window);
        XWindowAttributes attrs;
        if (!valid(w, attrs)) return false;
        clear_x_error(dpy_);
        if (window_manager_running()) {
            // add (1) or remove (0) "above"; 2: a request on the user's behalf
            ask_window_manager(w, net_wm_state_, {order == ZOrder::Topmost ? 1 : 0,
                                                  static_cast<long>(net_wm_state_above_), 0, 2});
        } else if (order == ZOrder::Topmost) {
            XRaiseWindow(dpy_, w);
        }
        if (flags & kSwpHideWindow) XUnmapWindow(dpy_, w);
        if (flags & kSwpShowWindow) XMapWindow(dpy_, w);
        XSync(dpy_, False);
        return !take_x_error(dpy_).has_value();
    }

    bool set_foreground_window(NativeWindow window) override {
        std::lock_guard lock(mutex_);
        reconnect_if_lost();
        const auto w = static_cast<Window>(window);
        XWindowAttributes attrs;
        if (!valid(w, attrs)) return false;
        clear_x_error(dpy_);
        if (window_manager_running()) {
            ask_window_manager(w, net_active_, {2, CurrentTime, 0, 0});  // 2: a request on the user's behalf
        } else {
            if (attrs.map_state != IsViewable) XMapRaised(dpy_, w);
            else XRaiseWindow(dpy_, w);
            XSync(dpy_, False);
            XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
        }
        XSync(dpy_, False);
        return !take_x_error(dpy_).has_value();
    }

    NativeWindow gui_thread_focus(std::uint32_t thread_id) override {
        std::lock_guard lock(mutex_);
        reconnect_if_lost();
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy_, &focus, &revert);
        if (focus == None || focus == PointerRoot || focus == root_) return 0;
        return process_of(client_of(focus)) == thread_id ? focus : 0;
    }

private:
    // A client message about `w` to the window manager, the way the desktop conventions ask for state changes.
    void ask_window_manager(Window w, Atom message, std::array<long, 4> data) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = message;
        e.xclient.format = 32;
        for (std::size_t i = 0; i < data.size(); ++i) e.xclient.data.l[i] = data[i];
        XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }

    // The window manager announces itself on the root window; without one, focus requests go straight to X.
    bool window_manager_running() {
        auto check = window_property(root_, net_supporting_, XA_WINDOW);
        return check && *check != 0;
    }

    bool valid(Window w, XWindowAttributes& attrs) {
        if (w == 0) return false;
        clear_x_error(dpy_);
        const bool ok = XGetWindowAttributes(dpy_, w, &attrs) != 0;
        return !take_x_error(dpy_).has_value() && ok;
    }

    // One 32-bit item of a property, when present and of the expected type.
    std::optional<unsigned long> window_property(Window w, Atom property, Atom type) {
        if (w == 0 || property == None) return std::nullopt;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        clear_x_error(dpy_);
        std::optional<unsigned long> out;
        if (XGetWindowProperty(dpy_, w, property, 0, 1, False, type, &actual, &format, &count, &after, &data) ==
                Success &&
            data && count >= 1 && format == 32 && actual == type)
            out = *reinterpret_cast<unsigned long*>(data);
        if (data) XFree(data);
        if (take_x_error(dpy_)) return std::nullopt;
        return out;
    }

    std::uint32_t process_of(Window w) {
        auto pid = window_property(w, net_wm_pid_, XA_CARDINAL);
        return pid ? static_cast<std::uint32_t>(*pid) : 0;
    }

    // The nearest ancestor (or the window itself) that names its process, else the top-level window below root.
    NativeWindow client_of(Window w) {
        Window top = w;
        for (Window cur = w; cur != 0 && cur != root_;) {
            if (process_of(cur) != 0) return cur;
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int n = 0;
            clear_x_error(dpy_);
            const bool ok = XQueryTree(dpy_, cur, &root, &parent, &children, &n) != 0;
            if (children) XFree(children);
            if (take_x_error(dpy_) || !ok) break;
            top = cur;
            cur = parent;
        }
        return top;
    }

    std::u16string title_of(Window w) {
        if (w == 0) return {};
        std::string text;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        clear_x_error(dpy_);
        if (XGetWindowProperty(dpy_, w, net_wm_name_, 0, 4096, False, utf8_string_, &actual, &format, &count, &after,
                               &data) == Success &&
            data && format == 8)
            text.assign(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        if (text.empty()) {
            XTextProperty prop{};
            if (XGetWMName(dpy_, w, &prop) && prop.value) {
                text.assign(reinterpret_cast<const char*>(prop.value), prop.nitems);
                XFree(prop.value);
            }
        }
        if (take_x_error(dpy_)) return {};
        return utf::utf8_to_utf16(text);
    }

    NativeWindow find_by_title(Window w, const std::u16string& title, int depth) {
        if (depth > 0 && title_of(w) == title) return w;
        if (depth > 3) return 0;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        clear_x_error(dpy_);
        if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) {
            take_x_error(dpy_);
            return 0;
        }
        NativeWindow found = 0;
        for (unsigned int i = 0; i < n && !found; ++i) found = find_by_title(children[i], title, depth + 1);
        if (children) XFree(children);
        return found;
    }

    std::mutex mutex_;
    Display* dpy_;
    std::string name_;  // the display's name, to connect again
    Window root_ = 0;
    Atom net_active_, net_wm_pid_, net_wm_name_, utf8_string_, wm_state_, net_wm_state_, net_wm_state_above_,
        net_supporting_;
    std::map<NativeWindow, std::uint32_t> ex_styles_;
};

}  // namespace

std::shared_ptr<WindowManager> open_x11_desktop() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    Display* dpy = open_watched_display(name);
    if (!dpy) return nullptr;
    return std::make_shared<X11Desktop>(dpy);
}

}  // namespace qm::platform
