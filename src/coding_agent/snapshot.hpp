#pragma once
// The git snapshot taken before a run, so that the user can take the agent's edits back.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace qm::agent {

// "git -C <folder> stash create wordlark-agent-pre-run": the stash commit's name, none when git failed or printed
// nothing. The working tree, the index and the stash list stay as they are. A stop (or the program's end) kills a
// git that does not answer: none then.
std::optional<std::string> snapshot_worktree_before_agent(const std::filesystem::path& folder,
                                                          std::stop_token stop = {});

}  // namespace qm::agent
