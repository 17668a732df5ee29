#pragma once
// The payload writers of the events the program sends to its pages; their names and the window labels are the
// table of framework/event_names.hpp. Every sender returns the send result; callers ignore a failed send unless
// their own subsystem logs it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "asr/model_downloads/model_downloads.hpp"
#include "coordinator/capsule_payload.hpp"
#include "core/error.hpp"
#include "framework/app.hpp"
#include "framework/event_names.hpp"
#include "persistence/preferences/preferences.hpp"

namespace qm::commands {

// -- preferences broadcast. The payload is the whole preferences record as compact JSON, written by the
// preferences store's own writer; these senders take that text.

// The pair (name, payload) both preference senders use; the payload is checked to be JSON.
Result<std::pair<std::string, std::string>> prefs_changed_event_args(std::string_view preferences_json);
// "prefs:changed" to every window.
Status emit_prefs_changed(const framework::AppHandle& app, std::string_view preferences_json);
// "prefs:changed" only to the window `main`.
Status emit_prefs_changed_to(const framework::AppHandle& app, std::string_view preferences_json);
// "prefs:changed" to every window with the record a command has stored, in the form get_settings answers.
Status emit_prefs_changed(const framework::AppHandle& app, const prefs::Preferences& stored);

// -- capsule state

// The payload is the Coordinator's (coordinator/capsule_payload.hpp), written by its one writer.
// "capsule:state" to the window with this label.
Status emit_capsule_payload(const framework::AppHandle& app, std::string_view label,
                            const coord::CapsulePayload& payload);

// -- model downloads

// The record of the model downloads (asr/model_downloads/model_downloads.hpp).
using ModelDownloadProgress = asr::ModelDownloadProgress;
// {"modelId","file","fileIndex","fileCount","bytesDownloaded","bytesTotal","phase","error"} in this order.
std::string serialize_download_progress(const ModelDownloadProgress& progress);
// `name` ("sherpa-onnx-asr-download-progress" or "local-asr-download-progress") to every window.
Status emit_download_progress(const framework::AppHandle& app, std::string_view name,
                              const ModelDownloadProgress& progress);

// -- payload-less events of the capsule window ("medical:open-face-picker", "medical:open-case-picker")
Status emit_to_capsule_window(const framework::AppHandle& app, std::string_view name);

}  // namespace qm::commands
