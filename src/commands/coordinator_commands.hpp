#pragma once
// Registers the Coordinator's commands with the command table, all asynchronous and all working on the shared
// Coordinator registered as state `coord`: repolish (re-run the active style pack over a text),
// retranscribe_recording (recognize a kept recording again and store the text in its history entry) and
// copy_case_image_to_clipboard (paste or copy a medical case image into the target application).
#include <filesystem>
#include <cstdint>
#include <expected>
#include <functional>
#include <vector>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/error.hpp"

namespace qm::commands {

inline constexpr std::string_view kInvalidSessionId = "invalid session id";
inline constexpr std::string_view kRecordingNotFound = "recording not found";
inline constexpr std::string_view kRecordingEmptyOrCorrupt = "recording is empty or corrupt";
inline constexpr std::string_view kRetranscribeStillEmpty = "重新转录仍未识别到语音";
inline constexpr std::string_view kHistoryEntryNotFound = "history entry not found";

// The recording file of a dictation session (the shell's recordings folder, created when missing).
using RecordingPathFn = std::function<Result<std::filesystem::path>(std::string_view session_id)>;

// 36 bytes: "-" at 8, 13, 18 and 23, hexadecimal digits (either case) everywhere else.
bool is_well_formed_session_id(std::string_view id);

// The whole recording file; "recording not found" when it does not exist, else "read wav failed: <reason>".
TextResult<std::vector<std::uint8_t>> read_recording(const std::filesystem::path& path);

void add_coordinator_commands(CommandTable& table, RecordingPathFn recording_path);

}  // namespace qm::commands
