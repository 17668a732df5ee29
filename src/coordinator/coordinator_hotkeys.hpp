#pragma once
// The global hotkeys wired into the Coordinator: the Coordinator serves as their host (preferences, style packs,
// the application handle, the listener status, its flags) and hands their events to the dictation control, the
// capsule, the QA panel and the shell. Start-up installs them once, right after the Coordinator is built.
#include <memory>

#include "hotkeys/hotkey_service.hpp"

namespace qm::coord {

class Coordinator;

// Makes the global hotkeys the Coordinator's hotkey runtime (on the process's keyboard input unless one is given)
// and returns the service the hotkey commands work on.
std::shared_ptr<hotkeys::HotkeyService> install_global_hotkeys(
    Coordinator& coordinator, std::shared_ptr<platform::KeyboardInput> input = nullptr);

}  // namespace qm::coord
