#pragma once
// Starts a detached thread carrying one of the hotkey threads' names (cut to the 15 bytes the system keeps).
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace qm::hotkeys {

// Fails with the system's error text when the thread cannot be created.
std::error_code spawn_named_thread(std::string_view name, std::function<void()> body);

}  // namespace qm::hotkeys
