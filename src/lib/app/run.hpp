#pragma once
// Program start: assembles the application (shared state, plugins, commands, setup, run events), builds it and
// runs the event loop until something asks it to end.
#include <chrono>
#include <functional>
#include <memory>

#include "commands/dispatcher.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "asr/local_engines/local_engines.hpp"
#include "coordinator/coordinator.hpp"
#include "hotkeys/hotkey_service.hpp"

namespace qm::shell {

struct AssemblyOptions {
    // The single-instance plugin's options (tests point it at a private socket).
    framework::SingleInstancePlugin::Options single_instance;
    // Setup's command line (tests); empty: this process's own.
    std::optional<std::vector<std::string>> args;
    // Shared objects made before the builder; empty: new ones.
    std::shared_ptr<asr::SherpaDownloadManager> sherpa_downloads;
    std::shared_ptr<asr::DownloadManager> download_manager;
    // The global hotkeys the hotkey commands work on (registered after the eight shared objects); empty: none.
    std::shared_ptr<hotkeys::HotkeyService> hotkeys;
};

// Installs the five plugins, registers the eight shared objects (the Coordinator first, then the runtimes it
// keeps) and the command dispatcher with the shell's commands, and the setup step. Returns the command table so
// that callers can add the commands of other subsystems.
std::shared_ptr<commands::CommandTable> assemble(framework::Builder& builder,
                                                 std::shared_ptr<coord::Coordinator> coordinator,
                                                 AssemblyOptions options = {});

// Builds the Coordinator with new local-recognition runtimes and the shell's own services.
std::shared_ptr<coord::Coordinator> init_coordinator(coord::CoordinatorServices services = {});

// The whole program: never returns; the process ends with the exit code asked for (0 for quit).
[[noreturn]] void run();

// Ends the process once its event loop has ended: every owner of the program's work is stopped and waited for
// within the end's bound (lib/app/program_end.hpp), then the process exits with `code`.
[[noreturn]] void end_process(int code);

}  // namespace qm::shell
