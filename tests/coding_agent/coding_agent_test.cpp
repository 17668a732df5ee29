// The command guard's tables, the records' texts, the two adapters' argument lists and line parsers, and whole
// runs of fake agent programs: results, failures, a hanging tool stopped with its children, the deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "coding_agent/agent_process.hpp"
#include "coding_agent/agent_run.hpp"
#include "coding_agent/cli_agent.hpp"
#include "coding_agent/guard.hpp"
#include "coding_agent/opencode_agent.hpp"
#include "support/eventually.hpp"
#include "support/fake_agents.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace qm::agent {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_script;

// Written out by hand from the rule tables: the configuration with nothing approved.
const std::string kOpencodeGuardJson =
    R"({"permission":{"*":"allow","bash":{"*":"allow","chmod":"deny","chmod *":"deny","chown":"deny",)"
    R"("chown *":"deny","crontab":"deny","crontab *":"deny","dd":"deny","dd *":"deny","git clean -f -d":"deny",)"
    R"("git clean -f -d *":"deny","git clean -fd":"deny","git clean -fd *":"deny","git push --force":"deny",)"
    R"("git push --force *":"deny","git push -f":"deny","git push -f *":"deny","git reset --hard":"deny",)"
    R"("git reset --hard *":"deny","kextload":"deny","kextload *":"deny","launchctl":"deny",)"
    R"("launchctl *":"deny","mkfs":"deny","mkfs *":"deny","nvram":"deny","nvram *":"deny","osascript":"deny",)"
    R"("osascript *":"deny","reboot":"deny","reboot *":"deny","rm -fr":"deny","rm -fr *":"deny","rm -rf":"deny",)"
    R"("rm -rf *":"deny","shutdown":"deny","shutdown *":"deny","sudo":"deny","sudo *":"deny"},)"
    R"("edit":{"*":"allow",".env":"deny",".git/**":"deny","~/.bash_profile":"deny","~/.bashrc":"deny",)"
    R"("~/.zprofile":"deny","~/.zshrc":"deny","~/Library/LaunchAgents/**":"deny"},"webfetch":"deny",)"
    R"("write":{"*":"allow","~/.bash_profile":"deny","~/.bashrc":"deny","~/.zprofile":"deny","~/.zshrc":"deny",)"
    R"("~/Library/LaunchAgents/**":"deny"}}})";

TEST(CommandGuard, TheRuleTables) {
    const auto deny = claude_disallowed_tools();
    ASSERT_EQ(deny.size(), 31u);
    EXPECT_EQ(deny[0], "Bash(rm -rf:*)");
    EXPECT_EQ(deny[1], "Bash(rm -fr:*)");
    EXPECT_EQ(deny[2], "Bash(sudo:*)");
    EXPECT_EQ(deny[18], "Bash(nvram:*)");
    EXPECT_EQ(deny[19], "Edit(.env)");
    EXPECT_EQ(deny[20], "Edit(.git/**)");
    EXPECT_EQ(deny[30], "Write(~/.bashrc)");
    for (const char* shell : {"Bash(mkfs:*)", "Bash(dd:*)", "Bash(shutdown:*)", "Bash(crontab:*)", "Edit(~/.bashrc)"})
        EXPECT_NE(std::find(deny.begin(), deny.end(), shell), deny.end()) << shell;

    const std::vector<std::pair<std::string, std::optional<std::string>>> patterns = {
        {"git reset --hard", "Bash(git reset --hard:*)"}, {"rm -fr", "Bash(rm -fr:*)"},
        {"sudo", std::nullopt}, {"rm -rf ", std::nullopt}, {"RM -RF", std::nullopt}, {"shutdown", std::nullopt}};
    for (const auto& [command, pattern] : patterns) EXPECT_EQ(claude_bash_deny_pattern(command), pattern) << command;

    EXPECT_EQ(guard_command_aliases("git push -f"), (std::vector<std::string>{"git push --force", "git push -f"}));
    EXPECT_EQ(guard_command_aliases("git clean -f -d"), (std::vector<std::string>{"git clean -fd", "git clean -f -d"}));
    EXPECT_EQ(guard_command_aliases("rm -rf"), (std::vector<std::string>{"rm -rf", "rm -fr"}));
    EXPECT_TRUE(guard_command_aliases("git reset --hard").empty());
    EXPECT_TRUE(guard_command_aliases("sudo").empty());
}

TEST(CommandGuard, OpencodeConfigurationBytes) {
    const std::string empty = opencode_permission_config({}).dump();
    EXPECT_EQ(empty, kOpencodeGuardJson);
    EXPECT_EQ(empty.size(), 1105u);

    std::string lifted = kOpencodeGuardJson;
    for (const char* key :
         {R"("rm -fr":"deny")", R"("rm -fr *":"deny")", R"("rm -rf":"deny")", R"("rm -rf *":"deny")"}) {
        std::string k(key);
        lifted.replace(lifted.find(k), k.size(), k.substr(0, k.size() - 6) + "\"allow\"");
    }
    EXPECT_EQ(opencode_permission_config({"rm -rf", "rm -fr"}).dump(), lifted);
    EXPECT_EQ(opencode_permission_config({"rm -rf", "rm -fr", "rm -rf"}).dump(), lifted);
}

TEST(AgentRecords, DisplayTexts) {
    using K = AgentRunError::Kind;
    AgentRunError exit3{K::AbnormalExit};
    exit3.code = 3;
    AgentRunError timed{K::TimedOut};
    timed.seconds = 300;
    const std::vector<std::pair<AgentRunError, std::string>> cases = {
        {{K::ExecutableNotFound, "claude"}, "找不到可执行文件: claude"},
        {{K::SpawnFailed, "Permission denied"}, "启动 agent 进程失败: Permission denied"},
        {exit3, "agent 进程异常退出 (code=Some(3))"},
        {{K::AbnormalExit}, "agent 进程异常退出 (code=None)"},
        {timed, "agent 运行超时 (300s)"},
        {{K::Cancelled}, "已取消"},
        {{K::Io, "broken pipe"}, "IO 错误: broken pipe"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(CliAgent, ArgumentListOfAFirstRun) {
    AgentRunOptions o;
    o.max_budget_usd = 2.0;
    o.prompt = "do it";
    o.model = "sonnet";
    o.work_dir = "/home/u/project";
    o.allowed_tools = {"Bash", "Read", "Edit", "Write", "Glob", "Grep", "WebSearch"};
    o.settings_path = "/tmp/guard.json";
    o.permission_mode = PermissionMode::AcceptEdits;
    EXPECT_EQ(build_claude_cli_args(o),
              (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                        "--include-partial-messages", "--permission-mode", "acceptEdits", "--model",
                                        "sonnet", "--add-dir", "/home/u/project", "--allowedTools",
                                        "Bash,Read,Edit,Write,Glob,Grep,WebSearch", "--max-budget-usd", "2",
                                        "--settings", "/tmp/guard.json"}));
    o = {};
    o.fallback_model = "";
    o.disallowed_tools = {"Bash(sudo:*)", "Edit(.env)"};
    o.max_budget_usd = 0.25;
    o.append_system_prompt = "be brief";
    o.persist_session = false;
    o.continue_session = true;
    o.permission_mode = PermissionMode::Plan;
    EXPECT_EQ(build_claude_cli_args(o),
              (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                        "--include-partial-messages", "--permission-mode", "plan", "--fallback-model",
                                        "", "--disallowedTools", "Bash(sudo:*),Edit(.env)", "--max-budget-usd", "0.25",
                                        "--append-system-prompt", "be brief", "--no-session-persistence",
                                        "--continue"}));
}

TEST(CliAgent, StreamLines) {
    using E = AgentEvent;
    const std::vector<std::pair<std::string, std::optional<AgentEvent>>> cases = {
        {R"({"type":"result","is_error":true})", E{E::Error{"agent 返回错误"}}},
        {R"({"type":"result","is_error":false})", E{E::Result{std::nullopt, ""}}},
        {R"({"type":"result","is_error":"true","result":"ok"})", E{E::Result{std::nullopt, "ok"}}},
        {R"({"type":"result","result":"ok","total_cost_usd":3})", E{E::Result{3.0, "ok"}}},
        {R"({"type":"result","result":"ok","total_cost_usd":"3"})", E{E::Result{std::nullopt, "ok"}}},
        {R"({"type":"result","is_error":true,"result":"quota"})", E{E::Error{"quota"}}},
        {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","text":"x"}}})",
         std::nullopt},
        {R"( {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}} )",
         E{E::TextDelta{""}}},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"t"},{"type":"tool_use","name":"Read"},{"type":"tool_use","name":"Edit"}]}})",
         E{E::ToolUse{"Read"}}},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"t"}]}})", std::nullopt},
        {"   ", std::nullopt},
        {"[1,2]", std::nullopt},
        {R"({"type":7})", std::nullopt},
        {R"({"type":"system"})", std::nullopt},
    };
    for (const auto& [line, event] : cases) EXPECT_EQ(parse_claude_stream_event(line), event) << line;
}

TEST(OpencodeAgent, ArgumentsAndLines) {
    AgentRunOptions o;
    o.permission_mode = PermissionMode::Plan;
    EXPECT_EQ(build_opencode_args(o), (std::vector<std::string>{"run", "--format", "json", "--"}));
    o.permission_mode = PermissionMode::Default;
    o.model = "anthropic/sonnet";
    o.work_dir = "/w";
    EXPECT_EQ(build_opencode_args(o), (std::vector<std::string>{"run", "--format", "json", "--model",
                                                                "anthropic/sonnet", "--dir", "/w",
                                                                "--dangerously-skip-permissions", "--"}));
    using E = AgentEvent;
    const std::vector<std::pair<std::string, std::optional<AgentEvent>>> cases = {
        {R"({"type":"text","part":{"text":"A"}})", E{E::TextDelta{"A"}}},
        {R"({"type":"text","part":{"text":""}})", std::nullopt},
        {R"({"type":"tool_use","part":{"tool":""}})", E{E::ToolUse{""}}},
        {R"({"type":"error","error":"boom"})", E{E::Error{"boom"}}},
        {R"({"type":"error","error":{"b":1,"a":[2]}})", E{E::Error{R"({"a":[2],"b":1})"}}},
        {R"({"type":"error"})", E{E::Error{"agent 返回错误"}}},
        {R"({"type":"step_finish"})", std::nullopt},
    };
    for (const auto& [line, event] : cases) EXPECT_EQ(parse_opencode_event(line), event) << line;
}

class AgentRunTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::optional<testsupport::ScopedEnv> mode;
    std::stop_source stop;
    std::unique_ptr<AgentEventChannel> channel = std::make_unique<AgentEventChannel>();
    std::vector<AgentEvent> received;
    std::thread consumer;

    static void SetUpTestSuite() { platform::ignore_sigpipe_process_wide(); }
    void set_mode(const char* m) { mode.emplace("FAKE_MODE", m); }
    void reset_channel() { channel = std::make_unique<AgentEventChannel>(); }
    // A fresh channel with its consumer, for one run of the fake in this mode.
    void next_run(const char* m) {
        set_mode(m);
        received.clear();
        reset_channel();
        start_consumer();
    }
    void start_consumer() {
        consumer = std::thread([this, c = channel.get()] {
            while (auto e = c->receive()) received.push_back(std::move(*e));
        });
    }
    void TearDown() override {
        if (consumer.joinable()) consumer.join();
    }
    std::vector<AgentEvent> finish() {
        consumer.join();
        return received;
    }
    // Waits (bounded) until the fake has written the process id of its own child.
    bool wait_for_grandchild() {
        return testsupport::eventually([&] {
            return std::filesystem::exists(dir / "grandchild.pid") && !read_file(dir / "grandchild.pid").empty();
        }, 30s);
    }
    // Whether the fake's own child has ended (waited for, bounded).
    bool grandchild_ended() {
        const std::string text = read_file(dir / "grandchild.pid");
        if (text.empty()) return false;
        const pid_t grandchild = std::stoi(text);
        return testsupport::eventually([&] { return testsupport::process_ended(grandchild); }, 30s);
    }
    AgentRunOptions options() {
        AgentRunOptions o;
        o.prompt = "把 main.cpp 的拼写错误改掉";
        o.work_dir = dir.path();
        o.timeout_secs = 30;
        return o;
    }
};

using E = AgentEvent;

TEST_F(AgentRunTest, CliAgentRunsToItsResult) {
    const auto exe = write_script(dir / "fake-claude", testing::kFakeCli);
    set_mode("success");
    start_consumer();
    AgentRunOptions o = options();
    o.model = "sonnet";
    auto result = run_claude_agent(exe.string(), o, *channel, stop.get_token());
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(finish(), (std::vector<AgentEvent>{E{E::Started{}}, E{E::TextDelta{"改好了"}}, E{E::ToolUse{"Edit"}},
                                                  E{E::Result{0.125, "已修改 main.cpp"}}}));
    EXPECT_EQ(read_file(dir / "stdin.txt"), o.prompt);  // the prompt on standard input, nothing appended
    EXPECT_EQ(read_file(dir / "args.txt"),
              "-p\n--output-format\nstream-json\n--verbose\n--include-partial-messages\n--permission-mode\ndefault\n"
              "--model\nsonnet\n--add-dir\n" + dir.path().string() + "\n");
    EXPECT_EQ(read_file(dir / "cwd.txt"), dir.path().string() + "\n");
}

TEST_F(AgentRunTest, CliAgentFailures) {
    const auto exe = write_script(dir / "fake-claude", testing::kFakeCli);
    struct Case {
        const char* mode;
        std::vector<AgentEvent> events;
        std::optional<std::int32_t> code;  // none: success
    };
    const std::vector<Case> cases = {
        {"fail", {E{E::Started{}}, E{E::Error{"config file is broken"}}}, 3},
        {"fail-blank", {E{E::Started{}}, E{E::Error{"agent 异常退出 (code=Some(3))"}}}, 3},
        {"result-then-exit-2", {E{E::Started{}}, E{E::Result{std::nullopt, "half"}}}, 2},
        {"no-result", {E{E::Started{}}}, std::nullopt},
        {"close-stdin", {E{E::Started{}}, E{E::Result{std::nullopt, "done early"}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        next_run(c.mode);
        AgentRunOptions o = options();
        if (std::string_view(c.mode) == "close-stdin") o.prompt.assign(1 << 20, 'x');  // larger than a pipe holds
        auto result = run_claude_agent(exe.string(), o, *channel, stop.get_token());
        EXPECT_EQ(finish(), c.events);
        if (c.code) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, AgentRunError::Kind::AbnormalExit);
            EXPECT_EQ(result.error().code, c.code);
        } else {
            EXPECT_TRUE(result.has_value());
        }
    }
    auto missing = run_claude_agent("no-such-agent-program", options(), *channel, stop.get_token());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "找不到可执行文件: no-such-agent-program");
}

// A configured path: one that names no file is a missing program for both adapters, one that names a file that
// cannot be started is a failed start.
TEST_F(AgentRunTest, ConfiguredPathsThatCannotRun) {
    const std::string nowhere = (dir / "gone" / "claude").string();
    const std::string dangling = (dir / "dangling-link").string();
    std::filesystem::create_symlink(dir / "moved-away", dangling);
    const auto not_executable = dir / "plain.txt";
    write_script(not_executable, "exit 0\n");
    std::filesystem::permissions(not_executable,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        std::string path;
        std::string display;
    };
    const std::vector<Case> cases = {
        {nowhere, "找不到可执行文件: " + nowhere},
        {dangling, "找不到可执行文件: " + dangling},
        {not_executable.string(), "启动 agent 进程失败: spawn failed: " + not_executable.string() + ": "},
    };
    for (const auto& c : cases) {
        for (bool opencode : {false, true}) {
            SCOPED_TRACE(c.path + (opencode ? " opencode" : " cli"));
            next_run("success");
            auto result = opencode ? run_opencode_agent(c.path, options(), std::nullopt, *channel, stop.get_token())
                                   : run_claude_agent(c.path, options(), *channel, stop.get_token());
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().display().starts_with(c.display)) << result.error().display();
            EXPECT_TRUE(finish().empty()) << "no event before the tool started";
        }
    }
}

// A tool that closes its output (and standard error) and keeps running with a child of its own: a stop request and
// the deadline still end the run, and the whole group with it.
TEST_F(AgentRunTest, AToolThatClosedItsOutputStillStops) {
    for (bool opencode : {false, true}) {
        for (bool by_deadline : {false, true}) {
            SCOPED_TRACE(std::string(opencode ? "opencode" : "cli") + (by_deadline ? " deadline" : " stop"));
            const auto exe = write_script(dir / "fake", opencode ? testing::kFakeOpencode : testing::kFakeCli);
            std::filesystem::remove(dir / "grandchild.pid");
            stop = std::stop_source{};
            next_run("close-output");
            AgentRunOptions o = options();
            if (by_deadline) o.timeout_secs = 2;
            std::thread stopper([&] {
                if (by_deadline) return;
                EXPECT_TRUE(wait_for_grandchild());
                stop.request_stop();
            });
            auto result = opencode ? run_opencode_agent(exe.string(), o, std::nullopt, *channel, stop.get_token())
                                   : run_claude_agent(exe.string(), o, *channel, stop.get_token());
            stopper.join();
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind,
                      by_deadline ? AgentRunError::Kind::TimedOut : AgentRunError::Kind::Cancelled);
            const auto got = finish();
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), by_deadline ? E{E::Error{"运行超时（2s）"}} : E{E::Cancelled{}});
            EXPECT_TRUE(grandchild_ended()) << "the tool's own child still runs";
        }
    }
}

TEST_F(AgentRunTest, StopEndsTheToolAndItsChildren) {
    for (bool opencode : {false, true}) {
        SCOPED_TRACE(opencode ? "opencode" : "cli");
        const auto exe = write_script(dir / "fake", opencode ? testing::kFakeOpencode : testing::kFakeCli);
        std::filesystem::remove(dir / "grandchild.pid");
        stop = std::stop_source{};
        next_run("hang");
        std::thread stopper([&] {
            EXPECT_TRUE(wait_for_grandchild());
            stop.request_stop();
        });
        auto result = opencode ? run_opencode_agent(exe.string(), options(), std::nullopt, *channel, stop.get_token())
                               : run_claude_agent(exe.string(), options(), *channel, stop.get_token());
        stopper.join();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, AgentRunError::Kind::Cancelled);
        const auto got = finish();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), E{E::Cancelled{}});
        EXPECT_TRUE(grandchild_ended()) << "the tool's own child still runs";
    }
}

// A tool that never reads its input, given a prompt larger than a pipe holds: the run's stop ends the write that
// waits for it, and the run ends as cancelled with the tool's own child.
TEST_F(AgentRunTest, StopEndsTheWriteOfAPromptTheToolNeverReads) {
    const auto exe = write_script(dir / "fake", testing::kFakeCli);
    next_run("ignore-input");
    AgentRunOptions o = options();
    o.prompt = std::string(1 << 20, 'x');
    std::atomic<bool> returned{false};
    std::expected<void, AgentRunError> result;
    std::jthread run([&] {
        result = run_claude_agent(exe.string(), o, *channel, stop.get_token());
        returned = true;
    });
    ASSERT_TRUE(wait_for_grandchild());
    stop.request_stop();
    const bool ended = testsupport::eventually([&] { return returned.load(); }, 30s);
    // A stop that did not reach the write: the tool's own child is ended by hand, so that the test fails
    // instead of hanging.
    if (!ended) ::kill(std::stoi(read_file(dir / "grandchild.pid")), SIGKILL);
    run.join();
    EXPECT_TRUE(ended) << "the stop did not end the write";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, AgentRunError::Kind::Cancelled);
    EXPECT_EQ(finish().back(), E{E::Cancelled{}});
    EXPECT_TRUE(grandchild_ended()) << "the tool's own child still runs";
}

TEST_F(AgentRunTest, AZeroTimeLimitAllowsOneSecond) {
    const auto exe = write_script(dir / "fake-claude", testing::kFakeCli);
    set_mode("hang");
    start_consumer();
    AgentRunOptions o = options();
    o.timeout_secs = 0;
    const auto began = std::chrono::steady_clock::now();
    auto result = run_claude_agent(exe.string(), o, *channel, stop.get_token());
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "agent 运行超时 (0s)");
    EXPECT_EQ(finish().back(), E{E::Error{"运行超时（0s）"}});
}

TEST_F(AgentRunTest, OpencodeRuns) {
    const auto exe = write_script(dir / "fake-opencode", testing::kFakeOpencode);
    struct Case {
        const char* mode;
        std::optional<std::string> config;
        std::vector<AgentEvent> events;
        bool success;
    };
    const std::string guard = opencode_permission_config({}).dump();
    const std::vector<Case> cases = {
        {"success", guard,
         {E{E::Started{}}, E{E::TextDelta{"A"}}, E{E::ToolUse{"edit"}}, E{E::TextDelta{"B "}},
          E{E::Result{std::nullopt, "AB"}}},
         true},
        {"error-then-ok", guard,
         {E{E::Started{}}, E{E::Error{R"({"data":{"message":"rm -rf not allowed"},"name":"Denied"})"}}}, true},
        {"fail", std::nullopt, {E{E::Started{}}, E{E::Error{"agent 异常退出 (code=Some(1))"}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        next_run(c.mode);
        AgentRunOptions o = options();
        o.prompt = "-rf 不是参数";
        auto result = run_opencode_agent(exe.string(), o, c.config, *channel, stop.get_token());
        EXPECT_EQ(finish(), c.events);
        EXPECT_EQ(result.has_value(), c.success);
        EXPECT_EQ(read_file(dir / "config.txt"), c.config.value_or("unset"));
        EXPECT_EQ(read_file(dir / "args.txt"), "run\n--format\njson\n--dir\n" + dir.path().string() +
                                                   "\n--dangerously-skip-permissions\n--\n-rf 不是参数\n");
    }
}

}  // namespace
}  // namespace qm::agent

namespace qm::agent {
namespace {

// A tool whose own child left its group (setsid) and keeps the tool's output pipes open: dropping the process ends
// the reads and joins both readers instead of leaving them blocked for as long as that program runs.
TEST(AgentProcessEnd, DroppingTheProcessJoinsItsReadersWhileAnOutsideProgramHoldsThePipes) {
    testsupport::TempDir dir;
    const auto pid_file = dir.path() / "outside.pid";
    platform::ChildCommand command;
    command.program = "sh";
    command.args = {"-c", "setsid sleep 600 & echo $! > '" + pid_file.string() + "'; echo started; exec sleep 600"};
    command.stdin_mode = platform::ChildStdio::Null;
    const std::size_t threads_before = testsupport::thread_count();
    auto process = AgentProcess::start("sh", command);
    ASSERT_TRUE(process.has_value());
    ASSERT_TRUE(testsupport::eventually([&] { return !read_file(pid_file).empty(); }, 30s));
    const pid_t outside = std::stoi(read_file(pid_file));
    process->reset();
    EXPECT_EQ(testsupport::thread_count(), threads_before) << "a reader of the dropped process still runs";
    ::kill(outside, SIGKILL);
}

}  // namespace
}  // namespace qm::agent
