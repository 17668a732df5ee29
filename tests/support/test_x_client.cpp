#include "support/test_x_client.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "core/utf.hpp"
#include "support/eventually.hpp"

#include <X11/Xatom.h>
#include <X11/keysym.h>
#undef Status

namespace qm::testsupport {

TestXClient::TestXClient(std::string initial_clipboard, std::string title) : clipboard_(std::move(initial_clipboard)) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("the test X client cannot open the display");
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 100, 0, 0, 0);
    XStoreName(display_, window_, title.c_str());
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSelectInput(display_, window_, KeyPressMask | PropertyChangeMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(display_, window_);
    for (XEvent e;;) {
        XNextEvent(display_, &e);
        if (e.type == MapNotify) break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    clipboard_atom_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = utf8;
    paste_property_ = XInternAtom(display_, "TEST_PASTE", False);
    if (!clipboard_.empty()) XSetSelectionOwner(display_, clipboard_atom_, window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { loop(); });
}

TestXClient::~TestXClient() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
}

std::string TestXClient::typed() {
    std::lock_guard lock(mutex_);
    return typed_;
}

std::vector<std::string> TestXClient::pastes() {
    std::lock_guard lock(mutex_);
    return pastes_;
}

void TestXClient::focus() {
    focus_request_.store(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (focus_request_.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::string TestXClient::typed_before_marker(const std::string& marker) {
    const auto markers = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + marker.size())) ++n;
        return n;
    };
    const std::size_t before = markers(typed());
    const bool typed_it = std::system(("xdotool type --delay 0 '" + marker + "'").c_str()) == 0;
    const bool arrived = typed_it && eventually([&] {
        return markers(typed()) > before && unanswered_pastes_.load() == 0;
    }, std::chrono::seconds(30));
    std::string text = typed();
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) text.erase(at, marker.size());
    if (!arrived) text += " [the marker " + marker + " never arrived, or a paste was never answered]";
    return text;
}

void TestXClient::loop() {
    while (!stop_) {
        if (focus_request_.load()) {
            XRaiseWindow(display_, window_);
            XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
            XSync(display_, False);
            focus_request_.store(false);
        }
        for (int n = requests_.exchange(0); n > 0; --n) {
            XConvertSelection(display_, clipboard_atom_, utf8_, paste_property_, window_, CurrentTime);
            XFlush(display_);
        }
        while (XPending(display_) > 0) {
            XEvent e;
            XNextEvent(display_, &e);
            handle(e);
        }
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&p, 1, 5);
    }
}

void TestXClient::handle(XEvent& e) {
    if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
    } else if (e.type == KeyPress) {
        // The keysym as the server maps the keycode now (a client that keeps its map current).
        int per = 0;
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(e.xkey.keycode), 1, &per);
        const bool shifted = (e.xkey.state & ShiftMask) && per > 1 && map && map[1] != NoSymbol;
        KeySym sym = map && per > 0 ? map[shifted ? 1 : 0] : NoSymbol;
        if (map) XFree(map);
        if ((e.xkey.state & ControlMask) && (sym == XK_v || sym == XK_V)) {
            request_paste();
            return;
        }
        char32_t cp = 0;
        if (sym & 0x01000000) cp = static_cast<char32_t>(sym & 0x00FFFFFF);
        else if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) cp = static_cast<char32_t>(sym);
        else if (sym == XK_Return) cp = U'\n';
        else if (sym == XK_Tab) cp = U'\t';
        if (cp == 0) return;
        std::lock_guard lock(mutex_);
        // A key typed with Control held is a shortcut to an application, not text: it is written as ^<key>.
        if (e.xkey.state & ControlMask) typed_ += '^';
        utf::append_utf8(typed_, cp);
    } else if (e.type == SelectionRequest) {
        auto& r = e.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = None;
        if (r.target == utf8_ || r.target == XA_STRING) {
            XChangeProperty(display_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(clipboard_.data()),
                            static_cast<int>(clipboard_.size()));
            reply.property = r.property;
        }
        XSendEvent(display_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    } else if (e.type == SelectionNotify && e.xselection.property == None) {
        unanswered_pastes_.fetch_sub(1);
    } else if (e.type == SelectionNotify) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window_, paste_property_, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                           &count, &after, &data);
        std::lock_guard lock(mutex_);
        pastes_.emplace_back(data ? reinterpret_cast<char*>(data) : "", count);
        if (data) XFree(data);
        unanswered_pastes_.fetch_sub(1);
    }
}

}  // namespace qm::testsupport
