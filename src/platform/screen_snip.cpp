#include "platform/screen_snip.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/error.hpp"
#include "platform/known_folders.hpp"

namespace qm::platform {

std::vector<std::vector<std::string>> screenshot_tool_candidates() {
    if (auto configured = env_text(kScreenshotToolVariable)) {
        std::vector<std::string> argv;
        std::string word;
        for (char ch : *configured) {
            if (ch == ' ' || ch == '\t') {
                if (!word.empty()) argv.push_back(std::move(word));
                word.clear();
            } else {
                word.push_back(ch);
            }
        }
        if (!word.empty()) argv.push_back(std::move(word));
        if (!argv.empty()) return {argv};
    }
    return {
        {"gnome-screenshot", "-c", "-a"},
        {"spectacle", "-r", "-b", "-c", "-n"},
        {"flameshot", "gui", "-c"},
    };
}

namespace {

class CandidateSnipTool final : public ScreenSnipTool {
public:
    TextResult<SnipLaunch> launch() override {
        for (const auto& argv : screenshot_tool_candidates()) {
            auto started = spawn_detached(argv);
            if (started) return SnipLaunch{true, argv.front()};
            const int code = started.error().code;
            if (code == ENOENT || code == ENOTDIR) continue;
            return std::unexpected(fmt::format("无法启动截图工具 {}（系统错误码 {}：{}）。请确认截图工具可用。",
                                               argv.front(), code, std::strerror(code)));
        }
        return SnipLaunch{false, {}};
    }
};

}  // namespace

std::shared_ptr<ScreenSnipTool> default_screen_snip_tool() { return std::make_shared<CandidateSnipTool>(); }

}  // namespace qm::platform
