#pragma once
// The readiness gate a dictation or QA voice session passes before it records: can the active speech provider be
// used, and has the system denied the microphone. Each answer is none (go on) or the sentence to show.
#include <optional>
#include <string>
#include <string_view>

namespace qm::coord {

class Coordinator;

inline constexpr std::string_view kLocalQwen3MacOnly = "本地 ASR 当前仅支持 macOS";
inline constexpr std::string_view kAppleSpeechMacOnly = "Apple Speech 当前仅支持 macOS";
inline constexpr std::string_view kAsrApiKeyMissing = "请先在设置中填写 ASR 服务商 API Key";
inline constexpr std::string_view kVolcengineKeysMissing = "请先在设置中填写火山引擎 ASR App Key 和 Access Key";
inline constexpr std::string_view kFoundryEngineMissing =
    "此版本没有 Foundry Local 本地识别引擎，请在设置中选择其他语音识别服务";
inline constexpr std::string_view kMicrophoneDenied = "需要麦克风权限，当前状态: Denied";
// The chosen local model (its display name) is not there to use.
inline constexpr std::string_view kLocalModelMissing =
    "所选的本地模型“{}”还没有下载或文件不全，请先在“本地模型”里下载它，或在 AI 服务 / 语音识别服务里选择其他模型。";

// Reads the credential vault's active provider and the keys it needs.
std::optional<std::string> check_asr_ready();
std::optional<std::string> microphone_denied_message(Coordinator& c);
// The active provider's local engine when it cannot run (checked before recording): Foundry Local in a build without
// it, and the local sherpa-onnx model chosen in the settings when it is neither loaded nor complete in its folder
// (deleted or left unfinished since it was chosen); the engine's own words for what is missing go to the log.
std::optional<std::string> local_engine_missing_message(Coordinator& c, std::string_view provider_id);
// Emits "local-asr:engine-changed" {"loaded":false,"modelId":null,"keepLoadedSecs":n} when the handle is bound.
void emit_local_asr_engine_changed(Coordinator& c);

}  // namespace qm::coord
