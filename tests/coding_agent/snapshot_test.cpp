// The git snapshot taken before a run: a stash commit's name when the tree has changes, the tree, the index and
// the stash list left as they were; a git that does not answer ended by the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <thread>

#include <signal.h>

#include "coding_agent/snapshot.hpp"
#include "support/eventually.hpp"
#include "support/fake_agents.hpp"
#include "support/process_state.hpp"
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

// A git that never answers (a hung network file system, a credential prompt of its own): the session's stop ends
// the snapshot at once with git's own children, and the run goes on without one.
TEST(GitSnapshot, AStopEndsAGitThatDoesNotAnswer) {
    using namespace std::chrono_literals;
    testsupport::TempDir work;
    std::filesystem::create_directories(work.path() / "bin");
    testing::write_script(work.path() / "bin" / "git",
                          "sleep 60 &\necho $! > '" + (work.path() / "child.pid").string() + "'\nwait\n");
    const testsupport::ScopedEnv path("PATH", (work.path() / "bin").string() + ":" + std::getenv("PATH"));
    std::stop_source stop;
    std::atomic<bool> returned{false};
    std::optional<std::string> name = "unset";
    std::jthread snapshot([&] {
        name = snapshot_worktree_before_agent(work.path(), stop.get_token());
        returned = true;
    });
    ASSERT_TRUE(testsupport::eventually([&] { return !read_file(work.path() / "child.pid").empty(); }, 30s));
    const pid_t child = std::stoi(read_file(work.path() / "child.pid"));
    stop.request_stop();
    const bool ended = testsupport::eventually([&] { return returned.load(); }, 30s);
    if (!ended) ::kill(child, SIGKILL);  // the stop did not reach it: fail instead of hanging
    snapshot.join();
    EXPECT_TRUE(ended) << "the stop did not end the snapshot";
    EXPECT_EQ(name, std::nullopt);
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::process_ended(child); }, 30s))
        << "git's own child still runs";
}

}  // namespace
}  // namespace qm::agent
