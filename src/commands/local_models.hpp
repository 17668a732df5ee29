#pragma once
// What the commands of the local speech engines (Qwen3-ASR, sherpa-onnx, Foundry Local) share: the mirror choice and
// the event sink of the download and listing commands, the progress sink of a preparation, a model's folder as
// the folder commands answer it or open it in the file manager, and the saving of an engine's text preference.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "asr/model_downloads/model_downloads.hpp"
#include "asr/sherpa/sherpa_runtime.hpp"
#include "commands/dispatcher.hpp"
#include "persistence/preferences/preferences.hpp"

namespace qm::coord {
class Coordinator;
}

namespace qm::commands {

// The optional `mirror` argument: true exactly for "hf-mirror". In Call::args: MirrorArg under the key "mirror".
std::expected<bool, std::string> is_hf_mirror(std::optional<std::string> mirror);
using MirrorArg = Checked<std::optional<std::string>, &is_hf_mirror>;

// The sink of a model preparation's progress: each report goes to every window as `event`; a report that cannot
// be sent is logged under `log_tag`.
asr::PrepareSink prepare_progress_sink(framework::AppHandle app, std::string_view event, std::string_view log_tag);

// The sink of a model download's reports: each goes to every window as its event.
asr::DownloadEventSink download_event_sink(framework::AppHandle app);

// Whether opening a folder makes it first.
enum class CreateFirst : bool { No, Yes };

// Opens `folder` in the file manager through the Coordinator's shell opener, making it first when asked. Rejected
// with "create <folder> failed: <reason>" or "ShellExecuteW failed: <code>".
Reply reveal_folder(coord::Coordinator& c, const std::filesystem::path& folder, CreateFirst create);

// Saves a text preference of a local engine when it differs from the stored one; no event is sent. The change is
// made on the stored record under the store's lock, so that two setters at once keep both changes.
Reply save_if_changed(coord::Coordinator& c, std::string prefs::Preferences::*member, std::string value);

// A model's folder as the folder commands answer it: its path as a JSON string, or the rejection with the
// failure's full text.
Reply reply_model_folder(const Result<std::filesystem::path>& folder);
// Opens a model's folder (reveal_folder), or rejects with the failure's full text when it has none.
Reply reveal_model_folder(coord::Coordinator& c, const Result<std::filesystem::path>& folder, CreateFirst create);

}  // namespace qm::commands
