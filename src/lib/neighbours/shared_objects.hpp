#pragma once
// The shared objects the shell creates at start-up and registers with the application, besides the
// Coordinator. Their subsystems (local speech recognition, Foundry Local, the chat bridge, audio capture) fill
// them in; here they are the empty objects those subsystems start from.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "persistence/preferences/enums.hpp"

namespace qm::shell {

// The Foundry Local runtime: nothing loaded.
struct FoundryLocalRuntime {
    std::mutex mutex;
    std::optional<std::string> loaded_model;
};

// The sherpa-onnx recognizer runtime: no recognizer loaded.
struct SherpaOnnxRuntime {
    std::mutex mutex;
    std::optional<std::string> loaded_model;
};

// Managers of model downloads: no download running.
struct DownloadManager {
    std::mutex mutex;
    std::optional<std::string> running_model;
};
struct SherpaDownloadManager {
    std::mutex mutex;
    std::optional<std::string> running_model;
};

// The recorder slot: at most one recorder, empty at start-up.
struct Recorder;
struct RecorderSlot {
    std::mutex mutex;
    std::shared_ptr<Recorder> recorder;
};

// One entry of the tray's microphone list (always empty: the tray menu carries no microphone entries).
struct TrayMicrophoneMenuItem {
    std::string id;
    std::string device_name;
};
struct TrayMicrophoneList {
    std::mutex mutex;
    std::vector<TrayMicrophoneMenuItem> items;
};

// The chat-bridge state: the configuration of "wechat-replica-bridge.json", the messages seen and counters.
struct WechatBridgeConfig {
    bool enabled = false;
    std::string jsonl_path;
};
struct WechatBridgeState {
    std::mutex mutex;
    WechatBridgeConfig config;
    std::vector<std::string> messages;
    std::uint64_t lines_read = 0;
    std::uint64_t messages_emitted = 0;
};

// Reads "wechat-replica-bridge.json" from the data folder into the state. A file that cannot be read or parsed is
// reported at WARN ("[wechat-bridge] load config failed: ...") and the state keeps the default (disabled); a
// missing file is the default. An enabled configuration would start the bridge reader, which this build does
// not have: that is reported at WARN too. The result is the error text, if any.
std::optional<std::string> load_wechat_bridge_config(WechatBridgeState& state, const framework::AppHandle& app);

// Shows or hides WordlarkIme in the system keyboard list. The input processor is never registered on this
// platform, so nothing changes; hiding it (mode not tsf, flag false) is reported as impossible.
std::expected<void, std::string> apply_ime_keyboard_list_visibility(bool show_in_keyboard_list,
                                                                    prefs::WindowsInsertionMode mode);

}  // namespace qm::shell
