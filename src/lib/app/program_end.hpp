#pragma once
// The end of the program: from the exit event on, everything the program owns (core/program_owners.hpp) is stopped
// stage by stage and waited for by name, all within one bound, and the process ends with the code asked for. When
// every owner has ended the exit handlers run; otherwise the log names the owners still running and the process ends
// without them, so that nothing still running meets the teardown of the static objects (the TLS library's among them).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/program_owners.hpp"

namespace qm::coord {
class Coordinator;
}
namespace qm::updater {
class UpdateRegistry;
}

namespace qm::shell {

// From the exit event to the end of the process, at most.
inline constexpr std::chrono::milliseconds kEndOfProgramBound{3000};
// The part of it the owners are given: the rest is for the windows, the exit handlers and the process's own end.
inline constexpr std::chrono::milliseconds kEndOfWorkWait{2500};

struct ProgramEnd {
    Owners* owners = &program_owners();
    // When the owners must have ended.
    Owners::Deadline deadline;
    // Ends the process with its exit handlers (std::exit), and without them (std::_Exit).
    std::function<void(int)> exit;
    std::function<void(int)> quick_exit;
};

// The end as the program has it: the process's registry, the deadline kEndOfWorkWait after the end began (the exit
// event, see begin_program_end), std::exit and std::_Exit.
ProgramEnd process_end_of(int code);

// Marks the beginning of the end (the exit event): the program's stop token is stopped and the bound starts.
void begin_program_end();

// Stops and waits for the owners, then calls `end.exit(code)` when all ended, else logs the owners that did not and
// calls `end.quick_exit(code)`.
void end_program(int code, const ProgramEnd& end);

// The shell's owners: the dictation (cancelled when the microphone still listens), the phone server, the update
// download and core's workers. Kept by whoever keeps the application (dropped with it).
struct ShellOwners {
    std::vector<Owners::Handle> handles;
};
std::shared_ptr<ShellOwners> register_shell_owners(Owners& owners, std::shared_ptr<coord::Coordinator> coordinator,
                                                   std::shared_ptr<updater::UpdateRegistry> updates);

}  // namespace qm::shell
