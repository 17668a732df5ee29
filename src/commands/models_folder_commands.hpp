#pragma once
// The models folder that every local engine (Qwen3-ASR, sherpa-onnx, Foundry Local) keeps its models in, and its
// commands: where it is (local_asr_storage_settings), moving it with the models (local_asr_set_models_base_dir)
// and opening it (local_asr_reveal_models_root).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/error.hpp"

namespace qm::coord {
class Coordinator;
}

namespace qm::commands {

// The shell's folder operations that the models-folder commands use.
struct ModelsFolderServices {
    // <trimmed base>/Wordlark/models, or the default models folder for none; created.
    std::function<Result<std::filesystem::path>(std::optional<std::string_view> base)> models_dir;
    // The same, after proving that a file can be written and removed there.
    std::function<Result<std::filesystem::path>(std::optional<std::string_view> base)> probe_writable;
    // Moves everything under the old models folder into the new one.
    std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> migrate;
    // How long the move waits for cancelled downloads to end: `checks` looks, 100 ms apart.
    int stop_checks = 50;
};

// The stored base folder trimmed; none when absent or blank (the default folder).
std::optional<std::string> normalize_models_base_dir(const std::optional<std::string>& text);
// The models folder of the stored preference (created).
Result<std::filesystem::path> current_models_root(const coord::Coordinator& c, const ModelsFolderServices& services);

void add_models_folder_commands(CommandTable& table, ModelsFolderServices services);

}  // namespace qm::commands
