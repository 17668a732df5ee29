#include "coding_agent/guard.hpp"

#include <array>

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

}  // namespace qm::agent
