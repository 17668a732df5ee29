#include "lib/app/wechat_bridge_config.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "core/atomic_file.hpp"
#include "logging/logger.hpp"
#include "platform/known_folders.hpp"

namespace qm::shell {

std::optional<std::string> load_wechat_bridge_config(WechatBridgeState& state, const framework::AppHandle&) {
    auto dir = platform::app_data_dir();
    if (!dir) return std::nullopt;
    const auto path = *dir / "wechat-replica-bridge.json";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    std::string problem;
    WechatBridgeConfig config;
    if (auto bytes = read_file_bytes(path); !bytes) {
        problem = "读取桥接配置失败：" + bytes.error().full_text();
    } else {
        try {
            auto value = nlohmann::json::parse(*bytes);
            if (!value.is_object()) throw std::invalid_argument("expected an object");
            if (auto it = value.find("enabled"); it != value.end() && !it->is_null()) config.enabled = it->get<bool>();
            if (auto it = value.find("jsonlPath"); it != value.end() && !it->is_null())
                config.jsonl_path = it->get<std::string>();
        } catch (const std::exception& e) {
            problem = std::string("桥接配置格式错误：") + e.what();
        }
    }
    if (!problem.empty()) {
        log::warn("[wechat-bridge] load config failed: {}", problem);
        return problem;
    }
    {
        std::lock_guard lock(state.mutex);
        state.config = config;
    }
    if (config.enabled && !config.jsonl_path.empty()) {
        std::string text = "bridge reader is not available in this build";
        log::warn("[wechat-bridge] {}", text);
        return text;
    }
    return std::nullopt;
}

}  // namespace qm::shell
