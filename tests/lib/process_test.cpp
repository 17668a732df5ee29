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
#include <regex>
#include <thread>

#include "persistence/preferences/preferences_json.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qm::shell {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::TempDir;

fs::path program() {
    const char* dir = std::getenv("QM_BINARY_DIR");
    return fs::path(dir ? dir : QM_BINARY_DIR) / "quillmate";
}

class Process {
public:
    Process(const std::vector<std::string>& args, const std::vector<std::string>& env, bool capture_stdout) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int fds[2] = {-1, -1};
        if (capture_stdout) {
            if (::pipe(fds) != 0) throw std::runtime_error("pipe");
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            posix_spawn_file_actions_addclose(&actions, fds[0]);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        if (::posix_spawn(&pid_, program().c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("spawn failed");
        posix_spawn_file_actions_destroy(&actions);
        if (capture_stdout) {
            ::close(fds[1]);
            out_ = fds[0];
        }
    }
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // Reads stdout until a line matches; the match.
    std::optional<std::smatch> read_until(const std::regex& pattern, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                line_ = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                std::smatch m;
                if (std::regex_search(line_, m, pattern)) return m;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t n = ::read(out_, buf, sizeof buf);
                if (n <= 0) return std::nullopt;
                buffer_.append(buf, static_cast<std::size_t>(n));
            }
        }
        return std::nullopt;
    }
    // The exit status when the process ends within the limit.
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_ = -1;
    std::string buffer_;
    std::string line_;
};

// Sends one command call over the page bridge's WebSocket, as the page of the token's window.
bool invoke_over_bridge(int port, const std::string& token, const std::string& command) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string upgrade = "GET /ipc?token=" + token + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                          "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        ::close(fd);
        return false;
    }
    std::string payload = R"({"type":"invoke","id":1,"cmd":")" + command + R"(","args":{}})";
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    frame.push_back(static_cast<char>(0x80 | payload.size()));  // short text frame, masked
    const unsigned char mask[4] = {1, 2, 3, 4};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    bool sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    std::this_thread::sleep_for(100ms);
    ::close(fd);
    return sent;
}

bool wait_for_log(const fs::path& log, const std::string& fragment, std::chrono::seconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (testsupport::read_text(log).find(fragment) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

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
    EXPECT_TRUE(wait_for_log(log, "[cli] start_dictation failed: dictation is not available in this build"));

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
