#include "coding_agent/snapshot.hpp"

#include "core/text.hpp"
#include "core/utf.hpp"
#include "platform/child_process.hpp"

namespace qm::agent {

std::optional<std::string> snapshot_worktree_before_agent(const std::filesystem::path& folder, std::stop_token stop) {
    platform::ChildCommand git;
    git.program = "git";
    git.args = {"-C", folder.string(), "stash", "create", "wordlark-agent-pre-run"};
    git.stdin_mode = platform::ChildStdio::Null;
    auto child = platform::ChildProcess::spawn(git);
    if (!child) return std::nullopt;
    std::string out;
    while (auto line = (*child)->read_stdout_line(stop)) out += *line + "\n";
    (void)(*child)->read_stderr_to_end(stop);
    if (!(*child)->wait(stop).success() || stop.stop_requested()) return std::nullopt;
    const std::string name(text::trim(utf::sanitize_utf8(out)));
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace qm::agent
