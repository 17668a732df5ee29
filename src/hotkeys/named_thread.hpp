#pragma once
// Starts a thread carrying one of the hotkey threads' names (cut to the 15 bytes the system keeps): detached, or
// handed back to be joined.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace qm::hotkeys {

// Fails with the system's error text when the thread cannot be created.
std::error_code spawn_named_thread(std::string_view name, std::function<void()> body);
std::expected<std::thread, std::error_code> spawn_joinable_named_thread(std::string_view name,
                                                                         std::function<void()> body);

}  // namespace qm::hotkeys
