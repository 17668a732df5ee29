#include "platform/screen_snip.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/known_folders.hpp"

extern char** environ;

namespace qm::platform {

std::expected<pid_t, SpawnFailure> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) return std::unexpected(SpawnFailure{ENOENT});
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The tool gets a process group of its own, so that a terminal's signals to this program do not reach it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return std::unexpected(SpawnFailure{rc});
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a reaper the ended tool stays a zombie until this program exits; the launch itself worked.
    }
    return pid;
}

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
    std::expected<SnipLaunch, std::string> launch() override {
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
