// The git snapshot taken before a run: a stash commit's name when the tree has changes, the tree, the index and
// the stash list left as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "coding_agent/snapshot.hpp"
#include "support/fake_agents.hpp"
#include "support/temp_dir.hpp"

namespace qm::agent {
namespace {

using testing::read_file;

void run_git(const std::filesystem::path& repo, const std::string& args) {
    ASSERT_EQ(std::system(("git -C '" + repo.string() + "' " + args + " >/dev/null 2>&1").c_str()), 0) << args;
}

TEST(GitSnapshot, TheSnapshotLeavesTheWorkingTreeAsItWas) {
    testsupport::TempDir work;
    const auto repo = work.path() / "repo";
    std::filesystem::create_directories(repo);
    run_git(repo, "init -q");
    run_git(repo, "config user.email t@example.com");
    run_git(repo, "config user.name t");
    std::ofstream(repo / "a.txt") << "one\n";
    run_git(repo, "add a.txt");
    run_git(repo, "commit -q -m first");
    EXPECT_EQ(snapshot_worktree_before_agent(repo), std::nullopt) << "nothing to keep in a clean tree";
    std::ofstream(repo / "a.txt") << "two\n";
    auto name = snapshot_worktree_before_agent(repo);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->size(), 40u);
    EXPECT_EQ(read_file(repo / "a.txt"), "two\n");
    EXPECT_EQ(std::system(("test -z \"$(git -C '" + repo.string() + "' stash list)\"").c_str()), 0);
    EXPECT_EQ(snapshot_worktree_before_agent(work / "not-a-repo"), std::nullopt);
}

}  // namespace
}  // namespace qm::agent
