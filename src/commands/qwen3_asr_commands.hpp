#pragma once
// The commands of the local Qwen3-ASR models (`local_asr_*`: settings, folders, repository listing, download and
// cancel; the engine itself does not run on this platform). The models folder they live in has its commands in
// models_folder_commands.hpp.
#include "commands/dispatcher.hpp"
#include "commands/models_folder_commands.hpp"

namespace qm::commands {

void add_qwen3_asr_commands(CommandTable& table, ModelsFolderServices services);

}  // namespace qm::commands
