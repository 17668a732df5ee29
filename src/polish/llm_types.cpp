#include "polish/llm_types.hpp"

#include <fmt/format.h>

#include <chrono>

namespace qm::polish {

std::string LlmError::display() const {
    switch (kind) {
        case Kind::NotConfigured: return "AI 服务还没配置好";
        case Kind::Network: return fmt::format("网络连接失败：{}", message);
        case Kind::Timeout: return "AI 服务响应太慢，请稍后再试";
        case Kind::HttpStatus: return fmt::format("AI 服务返回异常（HTTP {}）", status);
        case Kind::BadResponse: return fmt::format("AI 服务返回内容异常：{}", message);
        case Kind::AuthUnavailable: return fmt::format("账号授权不可用：{}", message);
    }
    return {};
}

nlohmann::json chat_messages_to_json(const std::vector<ChatMessage>& messages) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : messages) out.push_back({{"role", m.role}, {"content", m.content}});
    return out;
}

std::uint64_t unix_time_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace qm::polish
