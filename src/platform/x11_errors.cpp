#include "platform/x11_errors.hpp"

#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace qm::platform {

namespace {

std::mutex g_error_mutex;
std::map<Display*, int> g_errors;

std::mutex g_watch_mutex;
std::set<Display*> g_watched;
// The lost connections. Their memory stays with the process (close_watched_display), so the list is never
// destroyed: it still holds them when the process exits, and a leak check at exit sees them kept, not lost.
std::set<Display*>& g_lost = *new std::set<Display*>;
XIOErrorHandler g_previous_io_handler = nullptr;

int record_x_error(Display* dpy, XErrorEvent* e) {
    std::lock_guard lock(g_error_mutex);
    g_errors[dpy] = e->error_code;
    return 0;
}

// A watched connection returns from here and then reaches its exit handler, which only marks it lost; any other
// connection (the toolkit's) keeps the handling it had.
int on_io_error(Display* dpy) {
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(g_watch_mutex);
        if (g_watched.contains(dpy)) return 0;
        previous = g_previous_io_handler;
    }
    if (previous != nullptr) return previous(dpy);
    return 0;
}

void on_watched_exit(Display* dpy, void*) {
    std::lock_guard lock(g_watch_mutex);
    g_lost.insert(dpy);
}

// Puts this program's I/O error handler in front again (a toolkit opened later may have replaced it).
void claim_io_handler() {
    std::lock_guard lock(g_watch_mutex);
    XIOErrorHandler previous = XSetIOErrorHandler(on_io_error);
    if (previous != on_io_error) g_previous_io_handler = previous;
}

}  // namespace

void install_x_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(record_x_error);
    });
}

void clear_x_error(Display* dpy) {
    std::lock_guard lock(g_error_mutex);
    g_errors.erase(dpy);
}

std::optional<std::string> take_x_error(Display* dpy) {
    std::lock_guard lock(g_error_mutex);
    auto it = g_errors.find(dpy);
    if (it == g_errors.end()) return std::nullopt;
    char text[256] = {0};
    XGetErrorText(dpy, it->second, text, sizeof text);
    std::string out = fmt::format("{} (X 错误码 {})", text, it->second);
    g_errors.erase(it);
    return out;
}

Display* open_watched_display(const char* name) {
    install_x_error_handler();
    claim_io_handler();
    Display* dpy = XOpenDisplay(name);
    if (dpy == nullptr) return nullptr;
    {
        std::lock_guard lock(g_watch_mutex);
        g_watched.insert(dpy);
        g_lost.erase(dpy);
    }
    XSetIOErrorExitHandler(dpy, on_watched_exit, nullptr);
    return dpy;
}

bool x_connection_lost(Display* dpy) {
    std::lock_guard lock(g_watch_mutex);
    return g_lost.contains(dpy);
}

bool x_connection_alive(Display* dpy) {
    if (x_connection_lost(dpy)) return false;
    XPending(dpy);  // a server that went away shows as end of stream here
    return !x_connection_lost(dpy);
}

void close_watched_display(Display* dpy) {
    if (dpy == nullptr) return;
    // Xlib's state of a lost connection can leave its lock waiting for a reader that never comes: closing it could
    // block for good. A lost connection is left as it is (its memory stays with the process).
    if (!x_connection_lost(dpy)) {
        XCloseDisplay(dpy);
        std::lock_guard lock(g_watch_mutex);
        g_watched.erase(dpy);
    }
    std::lock_guard errors(g_error_mutex);
    g_errors.erase(dpy);
}

}  // namespace qm::platform
