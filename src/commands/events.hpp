#pragma once
// The events the program sends to its pages, with their names and payload writers. Every sender returns the
// send result; callers ignore a failed send unless their own subsystem logs it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "asr/model_downloads/model_downloads.hpp"
#include "coordinator/capsule_payload.hpp"
#include "core/error.hpp"
#include "framework/app.hpp"

namespace qm::commands {

// Event names.
namespace event {
inline constexpr std::string_view kPrefsChanged = "prefs:changed";
inline constexpr std::string_view kCapsuleState = coord::kCapsuleStateEvent;
inline constexpr std::string_view kQaState = "qa:state";
inline constexpr std::string_view kQaLevel = "qa:level";
inline constexpr std::string_view kLarkComputerEvent = "lark-computer:event";
inline constexpr std::string_view kLocalAsrToken = "local-asr-token";
inline constexpr std::string_view kRemoteResult = "remote:result";
inline constexpr std::string_view kVocabUpdated = "vocab:updated";
inline constexpr std::string_view kMicrophoneLevel = "microphone:level";
inline constexpr std::string_view kRemoteInputRunning = "remote-input:running";
inline constexpr std::string_view kRemoteInputError = "remote-input:error";
inline constexpr std::string_view kCredentialsChanged = "credentials:changed";
inline constexpr std::string_view kLocalAsrEngineChanged = "local-asr:engine-changed";
inline constexpr std::string_view kSherpaOnnxAsrDownloadProgress = "sherpa-onnx-asr-download-progress";
inline constexpr std::string_view kLocalAsrDownloadProgress = "local-asr-download-progress";
inline constexpr std::string_view kSherpaOnnxAsrPrepareProgress = "sherpa-onnx-asr-prepare-progress";
inline constexpr std::string_view kFoundryLocalAsrPrepareProgress = "foundry-local-asr-prepare-progress";
inline constexpr std::string_view kMedicalOpenFacePicker = "medical:open-face-picker";
inline constexpr std::string_view kMedicalOpenCasePicker = "medical:open-case-picker";
inline constexpr std::string_view kMedicalOpenExperience = "medical:open-experience";
inline constexpr std::string_view kMedicalWorkspaceChanged = "medical-workspace:changed";
inline constexpr std::string_view kWechatBridgeMessage = "wechat-bridge:message";
inline constexpr std::string_view kWechatBridgeStatus = "wechat-bridge:status";
// The account service refused the program's session (it was removed): the pages end their sign-in too.
inline constexpr std::string_view kAccountSessionEnded = "account:session-ended";
}  // namespace event

// Window labels.
namespace label {
inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kCapsule = "capsule";
inline constexpr std::string_view kQa = "qa";
inline constexpr std::string_view kLarkComputer = "lark-computer";
}  // namespace label

// -- preferences broadcast. The payload is the whole preferences record as compact JSON, written by the
// preferences store's own writer; these senders take that text.

// The pair (name, payload) both preference senders use; the payload is checked to be JSON.
Result<std::pair<std::string, std::string>> prefs_changed_event_args(std::string_view preferences_json);
// "prefs:changed" to every window.
Status emit_prefs_changed(const framework::AppHandle& app, std::string_view preferences_json);
// "prefs:changed" only to the window `main`.
Status emit_prefs_changed_to(const framework::AppHandle& app, std::string_view preferences_json);

// -- capsule state

// The payload is the Coordinator's (coordinator/capsule_payload.hpp), written by its one writer.
// "capsule:state" to the window with this label.
Status emit_capsule_payload(const framework::AppHandle& app, std::string_view label,
                            const coord::CapsulePayload& payload);

// -- model downloads

// The record of the model downloads (asr/local/model_downloads.hpp).
using ModelDownloadProgress = asr::ModelDownloadProgress;
// {"modelId","file","fileIndex","fileCount","bytesDownloaded","bytesTotal","phase","error"} in this order.
std::string serialize_download_progress(const ModelDownloadProgress& progress);
// `name` ("sherpa-onnx-asr-download-progress" or "local-asr-download-progress") to every window.
Status emit_download_progress(const framework::AppHandle& app, std::string_view name,
                              const ModelDownloadProgress& progress);

// -- payload-less events of the capsule window ("medical:open-face-picker", "medical:open-case-picker")
Status emit_to_capsule_window(const framework::AppHandle& app, std::string_view name);

}  // namespace qm::commands
