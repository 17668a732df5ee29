#pragma once
// The pages' commands of the local sherpa-onnx engine: the model catalog with what is on disk, the engine status,
// the active model and language hint, preparing (loading) a model with progress events, cancelling that,
// releasing and deleting models, and a model's folder.
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_sherpa_asr_commands(CommandTable& table);

}  // namespace qm::commands
