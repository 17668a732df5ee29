#pragma once
// The setup step (run once when the event loop is ready and the declared windows exist) and the run-event
// callback of the application.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "framework/app.hpp"
#include "coordinator/coordinator.hpp"

namespace qm::shell {

inline constexpr const char* kStartBanner = "=== 青禾智语输入法启动 ===";

// WORDLARK_SHOW_MAIN_ON_START counts only when its value is exactly "1"; read afresh on every call.
bool show_main_on_start_forced();

// The process's command line, program path first; `args` overrides it (tests).
struct SetupOptions {
    std::optional<std::vector<std::string>> args;
};

// Logger and banner, chat bridge, keyboard list, capsule, main window, tray, application handle, the dictation
// hotkey supervisor, then the command-line intent. Only a tray that cannot be built fails it.
Status setup(framework::AppHandle& app, std::shared_ptr<coord::Coordinator> coordinator,
             const SetupOptions& options = {});

// Ready: the other seven supervisors and the main-window rule; a close request of `main`: hide it instead;
// Exit: release the global hotkeys.
void on_run_event(framework::AppHandle& app, framework::RunEvent& event);

}  // namespace qm::shell
