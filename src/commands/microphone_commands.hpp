#pragma once
// Registers the microphone command of the settings page: list_microphone_devices (the input devices, in the
// order the sound system lists them, the default one marked).
#include <memory>

#include "commands/dispatcher.hpp"
#include "platform/audio_capture.hpp"

namespace qm::commands {

// `host` none: the process's audio host.
void add_microphone_commands(CommandTable& table, std::shared_ptr<platform::AudioHost> host = {});

}  // namespace qm::commands
