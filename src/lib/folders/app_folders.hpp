#pragma once
// The folders of dictation recordings and local speech models, under the roaming data folder unless the user
// chose a base folder for the models. Every folder returned here exists when the call returns.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace qm::folders {

inline constexpr std::uint32_t kMaxKeptRecordings = 200;

struct RecordingFile {
    std::filesystem::path path;
    std::filesystem::file_time_type last_write;
};

// Removes the half-written copies a run killed in the middle of a save left beside the stores: in the data folder
// (and the folders one level below it) and in the roaming folder named by the application's identifier. A copy
// younger than a minute may belong to a save of an instance that is still running, and is left alone.
void remove_stale_store_temporaries(std::string_view identifier);

// Makes the program's own folders the user's alone before anything is written: the settings folder, the data
// folder named by the application's identifier, the credentials folder and the log folder are created owner-only
// when missing, and what an older run left in them (folders 0755, files 0644) loses its group and other
// permissions. A models folder under a base the user chose elsewhere is left as it is.
void keep_program_folders_private(std::string_view identifier);

// "<name>.wav" with a lower-case extension and a name that does not start with the dot.
bool is_recording_file_name(const std::filesystem::path& name);

// <app data>/recordings/<session id>.wav, after creating the recordings folder.
Result<std::filesystem::path> recording_path(std::string_view session_id);

// Every recording file of the folder listing; unreadable entries and other files are skipped.
std::vector<RecordingFile> list_recording_files(const std::filesystem::path& recordings_dir);

// How many recordings the count pass keeps: 200 when absent, 1 for 0, else the value capped at 200.
std::uint32_t recordings_limit(std::optional<std::uint32_t> max_entries);

// Deletes recordings older than `days` (0: no age limit), then all but the newest up to the count limit.
// Deletion failures are logged and skipped; the only error is "read recordings dir".
// `spare_session` names a recording being made now: it is neither deleted nor counted.
Status prune_recordings(std::uint32_t days, std::optional<std::uint32_t> max_entries,
                        const Clock& clock = *system_clock(), std::string_view spare_session = {});

// <trimmed base>/Wordlark/models, or <app data>/models for an absent or blank base; created.
Result<std::filesystem::path> models_dir(std::optional<std::string_view> base);

// models_dir for the "localAsrModelsBaseDir" stored in preferences.json (the file as last saved).
Result<std::filesystem::path> read_local_asr_models_base_dir();

// <models folder>/foundry-local, created.
Result<std::filesystem::path> foundry_local_dir();

// Writes and deletes a probe file in the models folder of that base; returns the models folder.
Result<std::filesystem::path> probe_models_dir_writable(std::optional<std::string_view> base);

// Moves everything from the old models folder into the new one, merging folders and never overwriting a file.
// A new folder inside the old one is refused (the move would have to carry the folder into itself).
Status migrate_models_dir(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// Inner steps of the migration.
Status move_dir_entry(const std::filesystem::path& source, const std::filesystem::path& destination);
Status copy_dir_tree(const std::filesystem::path& source, const std::filesystem::path& destination);
Status remove_dir_if_empty(const std::filesystem::path& dir);

}  // namespace qm::folders
