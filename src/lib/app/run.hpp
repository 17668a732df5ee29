#pragma once
// Program start: assembles the application (shared state, plugins, commands, setup, run events), builds it and
// runs the event loop until something asks it to end.
#include <functional>
#include <memory>

#include "commands/dispatcher.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "lib/neighbours/coordinator_handle.hpp"
#include "lib/neighbours/shared_objects.hpp"

namespace qm::shell {

struct AssemblyOptions {
    // The single-instance plugin's options (tests point it at a private socket).
    framework::SingleInstancePlugin::Options single_instance;
    // Setup's command line (tests); empty: this process's own.
    std::optional<std::vector<std::string>> args;
    // Shared objects made before the builder (the runtimes are the ones the Coordinator keeps); empty: new ones.
    std::shared_ptr<FoundryLocalRuntime> foundry;
    std::shared_ptr<SherpaOnnxRuntime> sherpa;
    std::shared_ptr<SherpaDownloadManager> sherpa_downloads;
    std::shared_ptr<DownloadManager> download_manager;
};

// Installs the five plugins, registers the eight shared objects (the Coordinator first) and the command
// dispatcher with the shell's commands, and the setup step. Returns the command table so that callers can add
// the commands of other subsystems.
std::shared_ptr<commands::CommandTable> assemble(framework::Builder& builder,
                                                 std::shared_ptr<CoordinatorHandle> coordinator,
                                                 AssemblyOptions options = {});

// Builds the Coordinator (the stand-in until the coordinator subsystem lands) with the two runtimes it keeps.
std::shared_ptr<CoordinatorHandle> init_coordinator(std::shared_ptr<FoundryLocalRuntime> foundry,
                                                    std::shared_ptr<SherpaOnnxRuntime> sherpa);

// The whole program: never returns; the process ends with the exit code asked for (0 for quit).
[[noreturn]] void run();

}  // namespace qm::shell
