#include "support/xvfb_display.hpp"

#include <X11/Xlib.h>
#include <filesystem>
#include <thread>

namespace qm::testsupport {

XvfbDisplay::XvfbDisplay() {
    // A display number whose lock file is free; Xvfb itself refuses one that is taken.
    for (int number = 90 + static_cast<int>(::getpid() % 400); number < 1000; ++number) {
        if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
        std::string name = ":" + std::to_string(number);
        auto server = std::make_unique<ChildProcess>(
            std::vector<std::string>{"Xvfb", name, "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        for (int i = 0; i < 200 && server->running(); ++i) {
            if (Display* d = XOpenDisplay(name.c_str())) {
                XCloseDisplay(d);
                name_ = name;
                server_ = std::move(server);
                env_ = std::make_unique<ScopedEnv>("DISPLAY", name_);
                ok_ = true;
                return;
            }
            if (server->wait(std::chrono::milliseconds(0)) != -1 || !server->running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
}

XvfbDisplay::~XvfbDisplay() {
    env_.reset();
    if (server_) server_->terminate();
    server_.reset();
}

}  // namespace qm::testsupport
