#pragma once
// The command guard handed to a coding-agent tool: the tool itself refuses destructive shell commands and edits
// of shell start-up files, ".env" files and the git folder. The CLI agent receives a deny list of tool rules, opencode
// a permission configuration; a command the user approved is allowed for the rerun.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "coding_agent/agent_run.hpp"

namespace qm::agent {

// The 31 rules of the CLI agent's deny list, in order.
std::vector<std::string> claude_disallowed_tools();
// "Bash(<command>:*)" for the seven commands an approval can lift; none for any other text (exact match).
std::optional<std::string> claude_bash_deny_pattern(std::string_view command);
// Both spellings of a grouped command, in group order; empty for any other text.
std::vector<std::string> guard_command_aliases(std::string_view command);
// opencode's permission configuration with the approved commands allowed. Objects keep their keys in ascending
// byte order.
nlohmann::json opencode_permission_config(const std::vector<std::string>& approved);
// The approved commands an approval can lift, each with its other spelling, in request order; any other text is
// left out.
std::vector<std::string> approved_guarded_commands(const std::vector<std::string>& approved);
// Writes the CLI agent's guard settings (the permission mode and the deny list without the approved patterns) to a
// fresh file in the temp folder: its path, or none (logged) when it cannot be written. The caller removes it.
std::optional<std::filesystem::path> write_guard_settings(PermissionMode mode,
                                                          const std::vector<std::string>& approved_patterns);

}  // namespace qm::agent
