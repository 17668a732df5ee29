// Two real quillmate processes: the first runs headless with private folders, later launches hand their command
// line over to it and end with code 0; the quit command ends the first with code 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "persistence/preferences/preferences_json.hpp"
#include "support/quillmate_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qm::shell {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::Process;
using testsupport::program;
using testsupport::invoke_over_bridge;
using testsupport::wait_for_log;

TEST(TwoProcesses, LaterLaunchesHandTheirIntentOverAndQuitEndsWithZero) {
    TempDir dir;
    for (const char* sub : {"roaming", "local", "config", "run", "home", "tmp"}) fs::create_directories(dir / sub);
    const std::vector<std::string> env = {
        "APPDATA=" + (dir / "roaming").string(),   "LOCALAPPDATA=" + (dir / "local").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
        "HOME=" + (dir / "home").string(),         "TMPDIR=" + (dir / "tmp").string(),
        "PATH=/usr/bin:/bin",
    };
    const fs::path log = dir / "local" / "Quillmate" / "Logs" / "quillmate.log";

    Process first({program().string()}, env, /*capture_stdout=*/true);
    auto url = first.read_until(std::regex(R"(main window page: http://127\.0\.0\.1:(\d+)/\S*qm-token=([A-Za-z0-9_\-]+))"),
                                30s);
    ASSERT_TRUE(url) << "the first instance did not print its page address";
    const int port = std::stoi((*url)[1]);
    const std::string token = (*url)[2];
    ASSERT_TRUE(wait_for_log(log, "[main] Ready: showing main window"));

    struct Case {
        std::vector<std::string> switches;
        std::string line;
    } cases[] = {
        {{"--toggle-qa"}, "[single-instance] another instance launched with intent=ToggleQa, dispatching"},
        {{"--toggle-dictation"}, "[single-instance] another instance launched with intent=ToggleDictation, dispatching"},
        {{"--cancel-dictation"}, "[single-instance] another instance launched with intent=CancelDictation, dispatching"},
        {{"--verbose", "--cancel"}, "[cli] cancel-dictation: invoking cancel"},
        {{}, "[single-instance] another instance launched, focusing existing main window"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {program().string()};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        Process second(args, env, false);
        auto code = second.wait_exit(20s);
        ASSERT_TRUE(code) << "a later launch did not end";
        EXPECT_EQ(*code, 0);
        EXPECT_TRUE(wait_for_log(log, c.line)) << c.line;
    }
    EXPECT_TRUE(wait_for_log(log, "[cli] toggle-qa: dispatching to qa hotkey handler"));
    EXPECT_TRUE(wait_for_log(log, "[coord] QA hotkey edge (panel_visible=false)"));
    // Nobody is signed in: the dictation stops at the account check.
    EXPECT_TRUE(wait_for_log(log, "[commercial] dictation gate failed: 请先登录账号后再使用此功能。"));
    EXPECT_TRUE(wait_for_log(log, "[cli] start_dictation failed: 请先登录账号后再使用此功能。"));

    // Later launches never touch the log: one banner, the first line.
    std::string text = testsupport::read_text(log);
    EXPECT_TRUE(text.substr(0, text.find('\n')).ends_with("[INFO] === 青禾智语输入法启动 ==="));
    EXPECT_EQ(text.find("=== 青禾智语输入法启动 ==="), text.rfind("=== 青禾智语输入法启动 ==="));

    ASSERT_TRUE(invoke_over_bridge(port, token, "quit_application"));
    auto code = first.wait_exit(20s);
    ASSERT_TRUE(code) << "quit_application did not end the program";
    EXPECT_EQ(*code, 0);
}

TEST(TwoProcesses, StartMinimizedFromThePreferencesFile) {
    struct Case {
        std::optional<std::string> show_main;
        std::vector<std::string> lines;
        std::string relaunch_line;
    } cases[] = {
        {std::nullopt,
         {"[main] start_minimized=true → 跳过初始 show，等用户点托盘",
          "[main] Ready: start_minimized=true → keeping main hidden"},
         "[single-instance] start_minimized=true → skipping show on relaunch"},
        // The variable forces the window at start-up only; a relaunch still follows the preference.
        {"1", {"[main] Ready: showing main window"}, "[single-instance] start_minimized=true → skipping show on relaunch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.show_main.value_or("<unset>"));
        TempDir dir;
        prefs::Preferences p = prefs::default_preferences();
        p.startMinimized = true;
        auto text = prefs::encode_preferences_pretty(p);
        ASSERT_TRUE(text);
        testsupport::write_text(dir / "roaming" / "Quillmate" / "preferences.json", *text);
        std::vector<std::string> env = {
            "APPDATA=" + (dir / "roaming").string(), "LOCALAPPDATA=" + (dir / "local").string(),
            "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_RUNTIME_DIR=" + dir.path().string(),
            "HOME=" + dir.path().string(), "PATH=/usr/bin:/bin",
        };
        if (c.show_main) env.push_back("WORDLARK_SHOW_MAIN_ON_START=" + *c.show_main);
        const fs::path log = dir / "local" / "Quillmate" / "Logs" / "quillmate.log";
        Process first({program().string()}, env, true);
        ASSERT_TRUE(first.read_until(std::regex("main window page: "), 30s));
        for (const auto& line : c.lines) EXPECT_TRUE(wait_for_log(log, line)) << line;
        Process second({program().string()}, env, false);
        EXPECT_EQ(second.wait_exit(20s), std::optional<int>(0));
        EXPECT_TRUE(wait_for_log(log, c.relaunch_line));
    }
}

TEST(TwoProcesses, TheOldProgramAnInterruptedInstallLeftIsGoneAfterTheNextStart) {
    TempDir dir;
    for (const char* sub : {"roaming", "local", "config", "bin"}) fs::create_directories(dir / sub);
    // An install killed at its last step: the new program in place, the old one still beside it under a second name.
    const fs::path target = dir / "bin" / "quillmate";
    const fs::path old = dir / "bin" / "quillmate.old";
    std::ofstream(target) << "new program";
    std::ofstream(old) << "old program";
    const std::vector<std::string> env = {
        "APPDATA=" + (dir / "roaming").string(), "LOCALAPPDATA=" + (dir / "local").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_RUNTIME_DIR=" + dir.path().string(),
        "HOME=" + dir.path().string(), "PATH=/usr/bin:/bin", "QUILLMATE_UPDATE_TARGET=" + target.string(),
    };
    const fs::path log = dir / "local" / "Quillmate" / "Logs" / "quillmate.log";
    Process only({program().string()}, env, true);
    auto url = only.read_until(std::regex(R"(main window page: http://127\.0\.0\.1:(\d+)/\S*qm-token=([A-Za-z0-9_\-]+))"),
                               30s);
    ASSERT_TRUE(url) << "the program did not print its page address";
    EXPECT_FALSE(fs::exists(old)) << "the interrupted install's old program is still there";
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "new program");
    EXPECT_TRUE(wait_for_log(log, "[updater] removed the old program an interrupted install left: " + old.string()));
    ASSERT_TRUE(invoke_over_bridge(std::stoi((*url)[1]), (*url)[2], "quit_application"));
    EXPECT_EQ(only.wait_exit(20s), std::optional<int>(0));
}

TEST(TwoProcesses, RunsUntilAskedToQuit) {
    TempDir dir;
    const std::vector<std::string> env = {
        "APPDATA=" + (dir / "roaming").string(), "LOCALAPPDATA=" + (dir / "local").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_RUNTIME_DIR=" + dir.path().string(),
        "HOME=" + dir.path().string(), "PATH=/usr/bin:/bin",
    };
    Process only({program().string()}, env, true);
    ASSERT_TRUE(only.read_until(std::regex("main window page: "), 30s));
    // Headless, it keeps running: no exit on its own.
    EXPECT_FALSE(only.wait_exit(std::chrono::seconds(1)).has_value());
}

}  // namespace
}  // namespace qm::shell
