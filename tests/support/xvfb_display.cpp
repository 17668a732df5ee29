#include "support/xvfb_display.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace qm::testsupport {

XvfbDisplay::XvfbDisplay() {
    // Xvfb picks a free display number itself and reports it on the descriptor given (its standard output).
    auto server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"});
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
}

bool XvfbDisplay::restart() {
    kill();
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", name_, "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"});
    for (int i = 0; i < 200; ++i) {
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
}

}  // namespace qm::testsupport
