#include "support/xvfb_display.hpp"

#include <X11/Xlib.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

namespace qm::testsupport {

XvfbDisplay::XvfbDisplay() {
    // Xvfb picks a free display number itself and reports it on the descriptor given (its standard output).
    auto server = std::make_unique<ChildProcess>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"});
    auto number = server->read_line(std::chrono::seconds(20));
    if (!number || number->empty()) return;
    std::string name = ":" + *number;
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return;
    XCloseDisplay(d);
    name_ = name;
    server_ = std::move(server);
    env_ = std::make_unique<ScopedEnv>("DISPLAY", name_);
    ok_ = true;
}

void XvfbDisplay::kill() {
    if (server_) server_->terminate();
    server_.reset();
    hold_number();
}

// Servers that other tests start meanwhile take the first display number whose socket name is free. Binding the
// abstract socket name of this display (without listening, so that a client trying to connect is refused at once)
// keeps the number for `restart`.
void XvfbDisplay::hold_number() {
    if (name_.empty() || placeholder_ >= 0) return;
    const std::string socket_name = "/tmp/.X11-unix/X" + name_.substr(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());  // sun_path[0] == 0: abstract
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return;
    }
    placeholder_ = fd;
}

void XvfbDisplay::release_number() {
    if (placeholder_ >= 0) ::close(placeholder_);
    placeholder_ = -1;
}

bool XvfbDisplay::restart() {
    kill();
    release_number();
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", name_, "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"});
    // Until the server takes connections, 30 s at most.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (Display* d = XOpenDisplay(name_.c_str())) {
            XCloseDisplay(d);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

XvfbDisplay::~XvfbDisplay() {
    env_.reset();
    if (server_) server_->terminate();
    server_.reset();
    release_number();
}

}  // namespace qm::testsupport
