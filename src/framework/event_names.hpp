#pragma once
// The one table of the program's event names and window labels. Every sender and listener in src names an event
// or a window through these constants; the layer check refuses the names spelled anywhere else. The pages read
// the events listed in their contract (ui/src/lib/contract.ts); a test keeps the two lists in step, and
// `kNotForPages` lists the events that no page reads.
#include <array>
#include <string_view>

namespace qm {

namespace event {
// The whole preferences record as compact JSON, to every window and again to `main` after some changes.
inline constexpr std::string_view kPrefsChanged = "prefs:changed";
// The capsule payload (coordinator/capsule_payload.hpp).
inline constexpr std::string_view kCapsuleState = "capsule:state";
// The QA panel's state record ("kind", and the messages or the answer's next chunk), to the window `qa`.
inline constexpr std::string_view kQaState = "qa:state";
// {level} of the QA recording, to the window `qa`.
inline constexpr std::string_view kQaLevel = "qa:level";
// No sender in this program: the QA page closes and clears its panel when another platform sends it.
inline constexpr std::string_view kQaDismiss = "qa:dismiss";
// One step of the coding agent's run {kind, ...}: started, a text delta, a tool, an approval asked; to the
// window `lark-computer`.
inline constexpr std::string_view kLarkComputerEvent = "lark-computer:event";
// One partial text of a local streaming recognizer, as a JSON string.
inline constexpr std::string_view kLocalAsrToken = "local-asr-token";
// The final text of a finished dictation, as a JSON string; the phone session forwards it to the phone.
inline constexpr std::string_view kRemoteResult = "remote:result";
// The number of dictionary hits of the inserted text.
inline constexpr std::string_view kVocabUpdated = "vocab:updated";
// {level} of the settings page's microphone monitor, null when not finite.
inline constexpr std::string_view kMicrophoneLevel = "microphone:level";
// No sender in this program: the settings page reloads its microphone list when another platform sends it.
inline constexpr std::string_view kMicrophoneDevicesChanged = "microphone:devices-changed";
// The phone server's status {running} or {pin, port, running, urls}.
inline constexpr std::string_view kRemoteInputRunning = "remote-input:running";
// {port, reason} of a phone server that could not start.
inline constexpr std::string_view kRemoteInputError = "remote-input:error";
// {message}: a device kept trying wrong PINs, and pairing stays refused until a new PIN is made.
inline constexpr std::string_view kRemoteInputPairingStopped = "remote-input:pairing-stopped";
inline constexpr std::string_view kCredentialsChanged = "credentials:changed";
// The local engine status {loaded, modelId, keepLoadedSecs}.
inline constexpr std::string_view kLocalAsrEngineChanged = "local-asr:engine-changed";
// The download progress record (asr/model_downloads/model_downloads.hpp) of a sherpa-onnx model.
inline constexpr std::string_view kSherpaOnnxAsrDownloadProgress = "sherpa-onnx-asr-download-progress";
// The download progress record of a Qwen3-ASR model.
inline constexpr std::string_view kLocalAsrDownloadProgress = "local-asr-download-progress";
// The prepare progress {phase, modelAlias, label, percent, error} of a sherpa-onnx model.
inline constexpr std::string_view kSherpaOnnxAsrPrepareProgress = "sherpa-onnx-asr-prepare-progress";
// The prepare progress of a Foundry Local model, in the same form.
inline constexpr std::string_view kFoundryLocalAsrPrepareProgress = "foundry-local-asr-prepare-progress";
// Null, to the window `capsule`.
inline constexpr std::string_view kMedicalOpenFacePicker = "medical:open-face-picker";
// Null, to the window `capsule`.
inline constexpr std::string_view kMedicalOpenCasePicker = "medical:open-case-picker";
// {target, clipboardText}, to the window `main`.
inline constexpr std::string_view kMedicalOpenExperience = "medical:open-experience";
inline constexpr std::string_view kMedicalWorkspaceChanged = "medical-workspace:changed";
inline constexpr std::string_view kWechatBridgeMessage = "wechat-bridge:message";
inline constexpr std::string_view kWechatBridgeStatus = "wechat-bridge:status";
// The account service refused the program's session (it was removed): the pages end their sign-in too.
inline constexpr std::string_view kAccountSessionEnded = "account:session-ended";
// {rid, downloaded, total} of an update's download, to the window that asked for it.
inline constexpr std::string_view kUpdaterProgress = "updater:progress";

// The events that no page reads: sent for the program's own listeners, or read by no page of this program.
inline constexpr std::array kNotForPages{kLocalAsrToken,
                                         kRemoteResult,
                                         kVocabUpdated,
                                         kCredentialsChanged,
                                         kLocalAsrEngineChanged,
                                         kLocalAsrDownloadProgress,
                                         kSherpaOnnxAsrPrepareProgress,
                                         kFoundryLocalAsrPrepareProgress};
}  // namespace event

namespace window {
inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kCapsule = "capsule";
inline constexpr std::string_view kQa = "qa";
inline constexpr std::string_view kLarkComputer = "lark-computer";
}  // namespace window

}  // namespace qm
