#include "coding_agent/risk.hpp"

#include <array>

#include "core/text.hpp"

namespace qm::agent {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kRiskPatterns = {{
    {"rm -rf", "递归强制删除"},
    {"rm -fr", "递归强制删除"},
    {"sudo ", "提权执行"},
    {"git push --force", "强制推送会覆盖远端历史"},
    {"git push -f", "强制推送会覆盖远端历史"},
    {"git reset --hard", "硬重置会丢弃未提交改动"},
    {"git clean -fd", "强制清理未跟踪文件"},
    {"git clean -f -d", "强制清理未跟踪文件"},
    {"mkfs", "格式化文件系统"},
    {"dd if=", "裸盘写入"},
    {":(){", "fork 炸弹"},
    {"shutdown", "关机"},
    {"reboot", "重启"},
    {"> /dev/sd", "直接写入块设备"},
    {"| sh", "管道执行远程脚本"},
    {"|sh", "管道执行远程脚本"},
    {"| bash", "管道执行远程脚本"},
    {"|bash", "管道执行远程脚本"},
    {"chmod -r 777 /", "危险的全局权限修改"},
    {"chown -r", "递归改所有权"},
}};
constexpr std::array<std::string_view, 7> kBlockMarkers = {"denied", "permission", "not allowed", "blocked",
                                                           "拒绝",   "权限",       "被拦"};

}  // namespace

std::optional<std::pair<std::string, std::string>> blocked_risk(std::string_view text) {
    const std::string lower = text::ascii_lower(text);
    bool marked = false;
    for (auto marker : kBlockMarkers) marked = marked || lower.find(marker) != std::string::npos;
    if (!marked) return std::nullopt;
    for (const auto& [pattern, reason] : kRiskPatterns)
        if (lower.find(pattern) != std::string::npos) return std::make_pair(std::string(pattern), std::string(reason));
    return std::nullopt;
}

}  // namespace qm::agent
