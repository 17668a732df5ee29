#pragma once
// The commands of the local Qwen3-ASR models (settings, folders, repository listing, download and cancel; the
// engine itself does not run on this platform) and of the models folder shared by every local engine.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/error.hpp"

namespace qm::commands {

// The folder operations of the shell that the models-folder commands use.
struct ModelsFolderHooks {
    // <trimmed base>/Wordlark/models, or the default models folder for none; created.
    std::function<Result<std::filesystem::path>(std::optional<std::string_view> base)> models_dir;
    // The same, after proving that a file can be written and removed there.
    std::function<Result<std::filesystem::path>(std::optional<std::string_view> base)> probe_writable;
    // Moves everything under the old models folder into the new one.
    std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> migrate;
    // How long the move waits for cancelled downloads to end: `checks` looks, 100 ms apart.
    int stop_checks = 50;
};

void add_local_asr_commands(CommandTable& table, ModelsFolderHooks hooks);

}  // namespace qm::commands
