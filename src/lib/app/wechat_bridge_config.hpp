#pragma once
// The chat-bridge state the application keeps: the configuration of "wechat-replica-bridge.json", the messages
// seen and counters.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace qm::shell {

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
// missing file is the default. An enabled configuration asks for the bridge reader, which this build does not
// have: that is reported at WARN too. The result is the error text, if any.
std::optional<std::string> load_wechat_bridge_config(WechatBridgeState& state, const framework::AppHandle& app);

}  // namespace qm::shell
