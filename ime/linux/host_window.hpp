#pragma once
// A small X window owned by the host process, marked with its process id (_NET_WM_PID), mapped and given the
// input focus, so that the desktop program finds the host as the owner of the focused window.
#include <string>

namespace wordlark {

class HostWindow {
public:
    HostWindow() = default;
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;
    bool Open(std::string& error);

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

}  // namespace wordlark
