#pragma once
// The history page's commands: list_history, clear_history, delete_history_entry and read_audio_recording (the
// bytes of a dictation's recording, for playback). Re-transcription is registered with the Coordinator's commands.
#include "commands/coordinator_commands.hpp"
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_history_commands(CommandTable& table, RecordingPathFn recording_path);

}  // namespace qm::commands
