#include "coding_agent/guard.hpp"

#include <algorithm>
#include <array>
#include <fstream>

#include "core/uuid.hpp"
#include "logging/logger.hpp"

namespace qm::agent {

namespace {

constexpr std::array<std::string_view, 19> kShellCommands = {
    "rm -rf", "rm -fr",    "sudo",      "git push --force", "git push -f", "git reset --hard", "git clean -fd",
    "git clean -f -d", "mkfs", "dd", "shutdown", "reboot", "chmod", "chown", "crontab", "osascript", "launchctl",
    "kextload", "nvram"};

// The commands an approval can lift (they have a CLI shell pattern).
constexpr std::array<std::string_view, 7> kGuardedCommands = {"rm -rf",           "rm -fr",        "git push --force",
                                                              "git push -f",      "git reset --hard",
                                                              "git clean -fd",    "git clean -f -d"};

constexpr std::array<std::array<std::string_view, 2>, 3> kAliasGroups = {{
    {"rm -rf", "rm -fr"},
    {"git push --force", "git push -f"},
    {"git clean -fd", "git clean -f -d"},
}};

constexpr std::array<std::string_view, 12> kFileRules = {
    "Edit(.env)",        "Edit(.git/**)",         "Edit(~/Library/LaunchAgents/**)", "Write(~/Library/LaunchAgents/**)",
    "Edit(~/.zshrc)",    "Write(~/.zshrc)",       "Edit(~/.zprofile)",               "Write(~/.zprofile)",
    "Edit(~/.bash_profile)", "Write(~/.bash_profile)", "Edit(~/.bashrc)",            "Write(~/.bashrc)"};

constexpr std::array<std::string_view, 7> kEditPaths = {".env",        ".git/**",          "~/Library/LaunchAgents/**",
                                                        "~/.zshrc",    "~/.zprofile",      "~/.bash_profile",
                                                        "~/.bashrc"};
constexpr std::array<std::string_view, 5> kWritePaths = {"~/Library/LaunchAgents/**", "~/.zshrc", "~/.zprofile",
                                                         "~/.bash_profile", "~/.bashrc"};

std::string shell_pattern(std::string_view command) { return "Bash(" + std::string(command) + ":*)"; }

}  // namespace

std::vector<std::string> claude_disallowed_tools() {
    std::vector<std::string> out;
    for (auto c : kShellCommands) out.push_back(shell_pattern(c));
    for (auto r : kFileRules) out.emplace_back(r);
    return out;
}

std::optional<std::string> claude_bash_deny_pattern(std::string_view command) {
    for (auto c : kGuardedCommands)
        if (c == command) return shell_pattern(c);
    return std::nullopt;
}

std::vector<std::string> guard_command_aliases(std::string_view command) {
    for (const auto& group : kAliasGroups)
        if (group[0] == command || group[1] == command) return {std::string(group[0]), std::string(group[1])};
    return {};
}

nlohmann::json opencode_permission_config(const std::vector<std::string>& approved) {
    // nlohmann::json objects are ordered maps: keys come out in ascending byte order, a key set again is replaced.
    nlohmann::json bash = nlohmann::json::object();
    bash["*"] = "allow";
    for (auto c : kShellCommands) {
        bash[std::string(c) + " *"] = "deny";
        bash[std::string(c)] = "deny";
    }
    for (const auto& a : approved) {
        bash[a + " *"] = "allow";
        bash[a] = "allow";
    }
    nlohmann::json edit = nlohmann::json::object();
    edit["*"] = "allow";
    for (auto p : kEditPaths) edit[std::string(p)] = "deny";
    nlohmann::json write = nlohmann::json::object();
    write["*"] = "allow";
    for (auto p : kWritePaths) write[std::string(p)] = "deny";
    nlohmann::json permission = nlohmann::json::object();
    permission["*"] = "allow";
    permission["bash"] = std::move(bash);
    permission["edit"] = std::move(edit);
    permission["write"] = std::move(write);
    permission["webfetch"] = "deny";
    return nlohmann::json{{"permission", std::move(permission)}};
}

std::vector<std::string> approved_guarded_commands(const std::vector<std::string>& approved) {
    std::vector<std::string> out;
    for (const auto& command : approved) {
        std::vector<std::string> spellings = guard_command_aliases(command);
        if (spellings.empty()) spellings.push_back(command);
        for (auto& s : spellings)
            if (claude_bash_deny_pattern(s)) out.push_back(std::move(s));
    }
    return out;
}

std::optional<std::filesystem::path> write_guard_settings(PermissionMode mode,
                                                          const std::vector<std::string>& approved_patterns) {
    nlohmann::ordered_json deny = nlohmann::ordered_json::array();
    for (const auto& rule : claude_disallowed_tools())
        if (std::find(approved_patterns.begin(), approved_patterns.end(), rule) == approved_patterns.end())
            deny.push_back(rule);
    nlohmann::ordered_json settings = {
        {"permissions", {{"defaultMode", permission_mode_text(mode)}, {"deny", std::move(deny)}}}};
    std::string text;
    try {
        text = settings.dump(2);
    } catch (const std::exception& e) {
        log::warn("[lark-computer] 序列化护栏配置失败: {}", e.what());
        return std::nullopt;
    }
    std::error_code ec;
    const std::filesystem::path path =
        std::filesystem::temp_directory_path(ec) / ("wordlark-lark-computer-guard-" + std::string(uuid_v4()) + ".json");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (ec || !out) {
        log::warn("[lark-computer] 写护栏配置失败: {}", ec ? ec.message() : std::string("write failed: ") + path.string());
        std::filesystem::remove(path, ec);
        return std::nullopt;
    }
    return path;
}

}  // namespace qm::agent
