#pragma once
// The per-user folders the program keeps its files in. Windows names them by environment variables (APPDATA,
// LOCALAPPDATA); here the same variables are read first and the XDG folders stand in when they are not set.
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/error.hpp"

namespace qm::platform {

// APPDATA when set and valid UTF-8, else XDG_CONFIG_HOME, else $HOME/.config; nullopt when none is available.
std::optional<std::filesystem::path> roaming_app_data();
// LOCALAPPDATA when set and valid UTF-8, else XDG_STATE_HOME, else $HOME/.local/state; nullopt when none.
std::optional<std::filesystem::path> local_app_data();
// The system temp folder (TMPDIR, else /tmp).
std::filesystem::path temp_dir();
// The user's home folder, when known.
std::optional<std::filesystem::path> home_dir();

// An environment variable as text, or nullopt when absent or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// A time limit that an environment variable may shorten for tests: `most`, or the variable's whole seconds when
// it holds a number of seconds above 0 that is below `most`. Read on every call.
std::chrono::seconds env_shortened_limit(const char* name, std::chrono::seconds most);

// The roaming data folder of the JSON stores: <roaming>/Quillmate. Error "APPDATA not set".
Result<std::filesystem::path> app_data_dir();

}  // namespace qm::platform
