// A dictated instruction run by a fake coding agent: the approval round trip with the rerun, the approval that
// nobody answers, the user's cancel, and the working folder that must exist.
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "coordinator/dictation/dictation.hpp"
#include "coordinator/dictation/coding_agent_voice.hpp"
#include "support/coordinator_fixture.hpp"
#include "coding_agent/guard.hpp"
#include "support/fake_agents.hpp"
#include "support/process_state.hpp"

namespace qm::coord::testing {
namespace {

using agent::testing::kFakeCli;
using agent::testing::read_file;
using agent::testing::write_script;

class CodingAgentVoiceTest : public CoordinatorTest {
protected:
    std::filesystem::path work;  // the agent's working folder, inside the test's private folder
    std::optional<qm::testsupport::ScopedEnv> mode;
    std::unique_ptr<CoordinatorApp> app;
    std::mutex mutex;
    std::vector<nlohmann::json> events;
    std::vector<std::string> event_targets;

    void SetUp() override {
        CoordinatorTest::SetUp();
        work = dir.path() / "work";
        std::filesystem::create_directories(work);
        make_coordinator();
        app = std::make_unique<CoordinatorApp>();
        coord->set_app_handle(app->app);
        app->app.listen("lark-computer:event", [this](const std::string& target, const std::string& payload) {
            std::lock_guard lock(mutex);
            event_targets.push_back(target);
            events.push_back(nlohmann::json::parse(payload));
        });
        const auto exe = write_script(work / "fake-claude", kFakeCli);
        change_prefs([&](prefs::Preferences& p) {
            p.codingAgentExe = "  " + exe.string() + " ";
            p.codingAgentWorkdir = work.string();
        });
        coord->state.with([](DictationSessionState& s) {
            s.phase = DictationPhase::Processing;
            s.operating = true;
        });
    }
    void TearDown() override {
        app.reset();
        CoordinatorTest::TearDown();
    }
    std::vector<nlohmann::json> received() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::optional<nlohmann::json> last_of(std::string_view kind) {
        auto all = received();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if ((*it)["kind"] == kind) return *it;
        return std::nullopt;
    }
};

TEST_F(CodingAgentVoiceTest, AnApprovedRiskyCommandRerunsOnceWithThePatternLifted) {
    mode.emplace("FAKE_MODE", "risky-until-approved");
    std::expected<void, std::string> result;
    std::thread command([&] { result = run_voice_agent_command(*coord, "把 build 目录清掉", 1200); });
    ASSERT_TRUE(eventually([&] { return last_of("approval").has_value(); }, 20s));
    const nlohmann::json approval = *last_of("approval");
    EXPECT_EQ(approval["command"], "rm -rf");
    EXPECT_EQ(approval["reason"], "递归强制删除");
    const std::string token = approval["token"];
    EXPECT_EQ(token.size(), 36u);
    // The first run's guard: the full deny list, the default mode acceptEdits.
    auto first = nlohmann::json::parse(read_file(work / "settings.json"));
    EXPECT_EQ(first["permissions"]["defaultMode"], "acceptEdits");
    EXPECT_EQ(first["permissions"]["deny"].size(), 31u);
    EXPECT_FALSE(std::filesystem::exists(read_file(work / "settings-path.txt")));

    // Only the approval window may answer.
    EXPECT_EQ(coord->coding_agent().approve("main", token, true), std::unexpected(std::string(agent::kApproveWrongWindow)));
    ASSERT_TRUE(coord->coding_agent().approve("lark-computer", token, true).has_value());
    command.join();
    EXPECT_TRUE(result.has_value()) << result.error();

    auto second = nlohmann::json::parse(read_file(work / "settings.json"));
    const auto& deny = second["permissions"]["deny"];
    EXPECT_EQ(deny.size(), 29u);
    for (const auto& rule : deny) EXPECT_TRUE(rule != "Bash(rm -rf:*)" && rule != "Bash(rm -fr:*)");
    const std::string args = read_file(work / "args.txt");
    EXPECT_NE(args.find("--allowedTools\nBash,Read,Edit,Write,Glob,Grep,WebSearch,Bash(rm -rf:*),Bash(rm -fr:*)\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(read_file(work / "settings-path.txt")));
    EXPECT_EQ(*last_of("complete"), nlohmann::json({{"kind", "complete"}, {"text", "已清理 build 目录"}, {"costUsd", 0.5}}));
    const auto all = received();
    EXPECT_EQ(all.front(), nlohmann::json({{"kind", "user"}, {"text", "把 build 目录清掉"}, {"fresh", true}}));
    for (const auto& target : event_targets) EXPECT_EQ(target, "lark-computer");
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Done);
    // The prompt reached the tool on its standard input, the instruction after the task text.
    EXPECT_TRUE(read_file(work / "stdin.txt").ends_with("\n\n需求：\n把 build 目录清掉"));

    // A second answer for the same token only finds it gone.
    log::Capture capture;
    EXPECT_TRUE(coord->coding_agent().approve("lark-computer", token, false).has_value());
    EXPECT_TRUE(capture.contains("[lark-computer] 审批 token=" + token + " 已失效（超时/重复）"));
}

TEST_F(CodingAgentVoiceTest, AnUnansweredApprovalEndsAfter90Seconds) {
    mode.emplace("FAKE_MODE", "risky");
    std::expected<void, std::string> result;
    std::thread command([&] { result = run_voice_agent_command(*coord, "删掉临时文件", 0); });
    ASSERT_TRUE(eventually([&] { return last_of("approval").has_value(); }, 20s));
    // The approval's 90 s wait, not the cancel watcher's 120 ms poll that may still be on its way out.
    ASSERT_TRUE(clock->wait_for_sleeper_with(90s));
    clock->advance(89s);
    EXPECT_FALSE(last_of("error").has_value());
    clock->advance(1s);
    command.join();
    EXPECT_EQ(result, std::unexpected(std::string("voice agent failed")));
    EXPECT_EQ((*last_of("error"))["message"], "Permission denied: Bash(RM -RF build) is blocked");
    log::Capture capture;
    const std::string token = (*last_of("approval"))["token"];
    EXPECT_TRUE(coord->coding_agent().approve("lark-computer", token, true).has_value());
    EXPECT_TRUE(capture.contains("已失效（超时/重复）"));
}

TEST_F(CodingAgentVoiceTest, ACancelEndsTheAgentAndItsChildren) {
    mode.emplace("FAKE_MODE", "hang");
    std::expected<void, std::string> result;
    std::atomic<bool> returned{false};
    std::thread command([&] {
        result = run_voice_agent_command(*coord, "跑一个很久的任务", 0);
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(work / "grandchild.pid") &&
                                        !read_file(work / "grandchild.pid").empty(); }, 20s));
    const pid_t grandchild = std::stoi(read_file(work / "grandchild.pid"));
    coord->state.with([](DictationSessionState& s) { s.cancel_requested = true; });
    // The clock moves on until the cancel watcher has looked (see the snapshot's test below).
    const bool ended = eventually([&] {
        clock->advance(120ms);
        return returned.load();
    }, 30s);
    command.join();
    EXPECT_TRUE(ended) << "the cancel did not end the agent";
    EXPECT_EQ(result, std::unexpected(std::string("voice agent cancelled")));
    EXPECT_EQ(*last_of("cancelled"), nlohmann::json({{"kind", "cancelled"}}));
    EXPECT_TRUE(eventually([&] { return qm::testsupport::process_ended(grandchild); }));
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Cancelled);
}

// A git that does not answer while the snapshot before the run is taken: the user's cancel ends it, and the run
// ends as cancelled without the tool being started.
TEST_F(CodingAgentVoiceTest, ACancelEndsASnapshotThatDoesNotAnswer) {
    mode.emplace("FAKE_MODE", "success");
    std::filesystem::create_directories(dir.path() / "bin");
    write_script(dir.path() / "bin" / "git", "sleep 60 &\necho $! > '" + (dir.path() / "git-child.pid").string() +
                                                 "'\nwait\n");
    const qm::testsupport::ScopedEnv path("PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH"));
    std::atomic<bool> returned{false};
    std::expected<void, std::string> result;
    std::thread command([&] {
        result = run_voice_agent_command(*coord, "改一下", 0);
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return !read_file(dir.path() / "git-child.pid").empty(); }, 20s));
    const pid_t git_child = std::stoi(read_file(dir.path() / "git-child.pid"));
    coord->state.with([](DictationSessionState& s) { s.cancel_requested = true; });
    // The watcher looks every 120 ms of the test's clock: the clock moves on until it has looked (it may be between
    // a look and its sleep when the cancel is set, and the coordinator has other sleepers to count).
    const bool ended = eventually([&] {
        clock->advance(120ms);
        return returned.load();
    }, 30s);
    if (!ended) ::kill(git_child, SIGKILL);  // the cancel did not reach git: fail instead of hanging
    command.join();
    EXPECT_TRUE(ended) << "the cancel did not end the snapshot";
    EXPECT_EQ(result, std::unexpected(std::string("voice agent cancelled")));
    EXPECT_TRUE(eventually([&] { return qm::testsupport::process_ended(git_child); }));
    EXPECT_FALSE(std::filesystem::exists(work / "args.txt")) << "the tool must not have started";
}

TEST_F(CodingAgentVoiceTest, TheAgentNeedsAnExistingWorkingFolder) {
    mode.emplace("FAKE_MODE", "success");
    qm::testsupport::ScopedEnv no_home("HOME", std::nullopt);
    change_prefs([](prefs::Preferences& p) { p.codingAgentWorkdir = "  "; });
    EXPECT_EQ(run_voice_agent_command(*coord, "改一下", 0), std::unexpected(std::string("voice agent failed")));
    EXPECT_EQ((*last_of("error"))["message"], "未设置 Agent 工作目录，请先在设置中选择");
    change_prefs([&](prefs::Preferences& p) { p.codingAgentWorkdir = (work / "gone").string(); });
    EXPECT_EQ(run_voice_agent_command(*coord, "改一下", 0), std::unexpected(std::string("voice agent failed")));
    EXPECT_EQ((*last_of("error"))["message"], "Agent 工作目录不存在：" + (work / "gone").string());
    EXPECT_FALSE(std::filesystem::exists(work / "args.txt")) << "the tool must not have started";
}

TEST_F(CodingAgentVoiceTest, OpencodeIsChosenWithBlanksAroundItsNameAndGetsTheGuard) {
    mode.emplace("FAKE_MODE", "success");
    const auto exe = write_script(work / "fake-opencode", agent::testing::kFakeOpencode);
    change_prefs([&](prefs::Preferences& p) {
        p.codingAgentProvider = " opencode-cli ";
        p.codingAgentExe = exe.string();
        p.codingAgentPermissionMode = " plan ";
        p.codingAgentModel = " my-model ";
    });
    ASSERT_TRUE(run_voice_agent_command(*coord, "整理一下 README", 0).has_value());
    EXPECT_EQ(read_file(work / "config.txt"), agent::opencode_permission_config({}).dump());
    const std::string args = read_file(work / "args.txt");
    EXPECT_TRUE(args.starts_with("run\n--format\njson\n--model\n my-model \n--dir\n" + work.string() + "\n--\n"))
        << args;  // plan mode: no permission skipping
    EXPECT_EQ(*last_of("complete"), nlohmann::json({{"kind", "complete"}, {"text", "AB"}, {"costUsd", nullptr}}));
    std::vector<std::string> kinds;
    for (const auto& e : received()) kinds.push_back(e["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"user", "started", "delta", "tool", "delta", "complete"}));
}

}  // namespace
}  // namespace qm::coord::testing
