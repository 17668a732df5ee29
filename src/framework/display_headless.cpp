#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "framework/display.hpp"
#include "framework/plugins.hpp"
#include "logging/logger.hpp"

namespace qm::framework {

#ifndef QM_HAVE_WEBKIT
// Built without WebKitGTK: always headless.
bool display_available() { return false; }
void display_init(const AppHandle&) {}
void display_window_created(const AppHandle&, const Window&) {}
void display_pump() {}
void display_shutdown() {}
bool display_begin_move_drag(const std::string&) { return false; }
bool display_primary_button_held() { return false; }
bool display_take_window_position(const std::string&) { return false; }
bool display_file_dialog(FileDialogKind, const FileDialogOptions&,
                         std::function<void(std::optional<std::filesystem::path>)>) {
    return false;
}
bool display_message(const MessageOptions&, std::function<void()>) { return false; }
bool display_confirm(const MessageOptions&, std::function<void(bool)>) { return false; }
#endif

void restart_process() {
    SecondInstance self = current_launch();
    std::vector<char*> argv;
    for (auto& a : self.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!self.args.empty()) {
        // The single-instance socket is already closed (the plugins have exited), so the new process becomes the
        // instance.
        ::execv("/proc/self/exe", argv.data());
    }
    qm::log::error("[framework] restart failed; exiting");
    std::_Exit(0);
}

}  // namespace qm::framework
