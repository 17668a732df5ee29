#include "platform/x11_errors.hpp"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace qm::platform {

namespace {

std::mutex g_error_mutex;
std::map<Display*, int> g_errors;

int record_x_error(Display* dpy, XErrorEvent* e) {
    std::lock_guard lock(g_error_mutex);
    g_errors[dpy] = e->error_code;
    return 0;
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

}  // namespace qm::platform
