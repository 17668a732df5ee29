// The program's real page views on a private Xvfb display: the pages' stored sign-in under earlier origins (with a
// probe that reads and writes the storage of one loopback origin in the program's own web data), and the capsule
// moved by a held press.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/quillmate_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qm {
namespace {

// Shows the origin's stored value in the title; stores one unless the address asks only to read.
constexpr const char* kProbePage =
    "<!doctype html><title>loading</title><script>"
    "const held = localStorage.getItem('probe-kept');"
    "if (!location.search) localStorage.setItem('probe-kept', JSON.stringify({token: 'old-origin-token'}));"
    "document.title = 'got:' + held;"
    "</script>";

class PageViewsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        display.emplace();
        if (!display->ok()) GTEST_SKIP() << "Xvfb could not be started";
        for (const char* sub : {"home", "config", "local", "tmp"}) fs::create_directories(dir.path() / sub);
        fs::create_directories(dir.path() / "run");
        fs::permissions(dir.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
        // Without a window manager nothing keeps the capsule above the main window: the main window stays hidden.
        testsupport::write_text(dir.path() / "config" / "Quillmate" / "preferences.json", "{\"startMinimized\": true}\n");
    }

    std::vector<std::string> private_env() const {
        return {"LANG=C.UTF-8",  // a desktop session's locale: the window titles reach the display in UTF-8
                "HOME=" + (dir.path() / "home").string(),
                "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                "XDG_DATA_HOME=" + (dir.path() / "home" / ".local" / "share").string(),
                "XDG_CACHE_HOME=" + (dir.path() / "home" / ".cache").string(),
                "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
                "LOCALAPPDATA=" + (dir.path() / "local").string(),
                "TMPDIR=" + (dir.path() / "tmp").string(),
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string()};
    }

    // The title the probe page shows at `address`, as the program's web data holds it.
    std::string probe(const std::string& address) const {
        testsupport::ChildProcess child({QM_STORAGE_PROBE, address}, private_env());
        auto line = child.read_line(30s);
        child.wait(5s);
        wait_for_web_helpers_to_end();
        return line.value_or("no answer");
    }

    void keep_port(uint16_t port) const {
        fs::create_directories(dir.path() / "config" / "Quillmate");
        testsupport::write_text(dir.path() / "config" / "Quillmate" / "page-bridge.json",
                                "{\n  \"port\": " + std::to_string(port) + "\n}\n");
    }

    fs::path log_file() const { return dir.path() / "local" / "Quillmate" / "Logs" / "quillmate.log"; }

    // Starts the program and waits until its pages are up; `port` gets the port its pages are served on. The
    // program ends as a user's session ends it (SIGTERM) when the object goes.
    std::unique_ptr<testsupport::ChildProcess> start_program(uint16_t& port) const {
        std::error_code ec;
        fs::remove(log_file(), ec);  // each run's lines alone
        auto env = private_env();
        env.push_back("PATH=/usr/bin:/bin");
        auto program = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{testsupport::program().string()}, env);
        // With a display the program prints no page address; the port file it keeps tells the pages' origin.
        EXPECT_TRUE(testsupport::wait_for_log(log_file(), "[coord] hotkey listener installed", 30s));
        std::smatch m;
        const std::string kept = testsupport::read_text(dir.path() / "config" / "Quillmate" / "page-bridge.json");
        port = std::regex_search(kept, m, std::regex(R"("port"\s*:\s*(\d+))")) ? static_cast<uint16_t>(std::stoi(m[1])) : 0;
        EXPECT_NE(port, 0) << kept;
        // The views load once the main loop turns: the main window's page is open once it reached the bridge.
        EXPECT_TRUE(
            testsupport::wait_for_log(log_file(), "[framework] page of window main connected to the bridge", 30s));
        return program;
    }

    // The web content and network helpers of an ended program linger a moment and keep its storage open; what they
    // hold is only seen by the next process once they are gone.
    void wait_for_web_helpers_to_end() const {
        const std::string home = "HOME=" + (dir.path() / "home").string();
        for (int i = 0; i < 100; ++i) {
            bool lingering = false;
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string name = entry.path().filename().string();
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
                std::string cmdline = testsupport::read_text(entry.path() / "cmdline");
                if (cmdline.find("WebKit") == std::string::npos) continue;
                std::string environ = testsupport::read_text(entry.path() / "environ");
                for (std::size_t at = 0; at < environ.size();) {
                    std::size_t end = environ.find('\0', at);
                    if (end == std::string::npos) end = environ.size();
                    if (environ.compare(at, end - at, home) == 0) lingering = true;
                    at = end + 1;
                }
            }
            if (!lingering) return;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the program's web helpers did not end";
    }

    // Runs the program until its pages are up, then ends it; the port its pages were served on.
    uint16_t run_program_once() const {
        uint16_t port = 0;
        auto program = start_program(port);
        program->terminate();
        wait_for_web_helpers_to_end();
        return port;
    }

    std::optional<testsupport::XvfbDisplay> display;
    testsupport::TempDir dir;
};

// A command's standard output (DISPLAY is the test's display).
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

struct Place {
    int x = -1, y = -1;
};

// Where the window is on the screen, from xdotool's geometry.
Place place_of(const std::string& window) {
    const std::string shell = output_of("xdotool getwindowgeometry --shell " + window);
    std::smatch m;
    Place place;
    if (std::regex_search(shell, m, std::regex(R"(X=(-?\d+)\s+Y=(-?\d+))"))) {
        place.x = std::stoi(m[1]);
        place.y = std::stoi(m[2]);
    }
    return place;
}

// The capsule's window, once it is mapped.
std::string capsule_window() {
    for (int i = 0; i < 50; ++i) {
        std::string id = output_of("xdotool search --onlyvisible --name '青禾智语输入法胶囊' 2>/dev/null | head -n 1");
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        if (!id.empty()) return id;
        std::this_thread::sleep_for(200ms);
    }
    return {};
}

// Waits until the window shows its page: a blank window has one or two colours, a drawn page many.
bool wait_until_drawn(const std::string& window) {
    for (int i = 0; i < 75; ++i) {
        const std::string colours = output_of("import -silent -window " + window + " -format %k info: 2>/dev/null");
        if (!colours.empty() && std::atoi(colours.c_str()) > 8) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Another program listening on the port (tried for a while: the ended program's connections may still hold it).
int hold_port(uint16_t port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint16_t bound = port;  // a refused bind leaves the listener on another port
        const int fd = testsupport::listen_on_loopback(bound, 4);
        if (fd >= 0 && bound == port) return fd;
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(100ms);
    }
    return -1;
}

testsupport::CannedResponse probe_page(const testsupport::RecordedRequest&) {
    return {200, kProbePage, "text/html; charset=utf-8"};
}

TEST_F(PageViewsEndToEnd, StorageOfAnEarlierOriginIsClearedWhenThePagesMoveAndKeptWhenTheyStay) {
    // The pages stay on their port: what is stored under it is theirs and survives the run.
    uint16_t kept_port = 0;
    {
        testsupport::FakeHttpServer origin(probe_page);
        kept_port = static_cast<uint16_t>(std::stoi(origin.base().substr(origin.base().rfind(':') + 1)));
        ASSERT_EQ(probe(origin.base() + "/"), "got:null");
        ASSERT_EQ(probe(origin.base() + "/?read"), "got:{\"token\":\"old-origin-token\"}");
    }
    keep_port(kept_port);
    const fs::path kept_storage = dir.path() / "home" / ".local" / "share" / "quillmate" / "localstorage" /
                                  ("http_127.0.0.1_" + std::to_string(kept_port) + ".localstorage");
    ASSERT_TRUE(fs::exists(kept_storage)) << "the probe's storage is not where the program keeps its pages' storage";
    EXPECT_EQ(run_program_once(), kept_port);
    EXPECT_EQ(testsupport::read_text(log_file()).find("storage of earlier origins"), std::string::npos)
        << "the storage of the origin the pages kept was cleared";
    EXPECT_TRUE(fs::exists(kept_storage)) << "the storage of the origin the pages kept is gone";

    // The kept port is taken at the next start: the pages move, and the token left under the old origin goes.
    const int squatter = hold_port(kept_port);
    ASSERT_GE(squatter, 0) << "could not take the port back from the ended program";
    const uint16_t moved_to = run_program_once();
    ::close(squatter);
    testsupport::FakeHttpServer earlier_origin(probe_page, kept_port);
    EXPECT_NE(moved_to, kept_port);
    EXPECT_TRUE(testsupport::wait_for_log(log_file(), "their storage of earlier origins was cleared", 5s));
    EXPECT_FALSE(fs::exists(kept_storage)) << "the earlier origin's storage file is still there";
    EXPECT_EQ(probe(earlier_origin.base() + "/?read"), "got:null") << "a token stayed under the earlier origin";
}

TEST_F(PageViewsEndToEnd, TheCapsuleMovesWithAHeldPrimaryPressAndKeepsItsPlaceAcrossARestart) {
    const std::string follows = "window capsule follows the pointer";
    const std::string saved = "[capsule] saved Windows drag position";
    uint16_t port = 0;
    Place moved;
    {
        auto program = start_program(port);
        const std::string window = capsule_window();
        ASSERT_FALSE(window.empty()) << "the capsule was not shown; windows: "
                                     << output_of("for w in $(xdotool search --name . 2>/dev/null); do "
                                                  "xdotool getwindowname $w; done 2>&1");
        ASSERT_TRUE(wait_until_drawn(window)) << "the capsule's page was never drawn";
        Place before;
        testsupport::eventually([&] { return (before = place_of(window)).x >= 0; }, 10s);
        ASSERT_GE(before.x, 0);
        // A press on the status text of the bar, held as a hand holds it until the capsule sticks to the pointer (a
        // busy machine takes longer to start the move), `steps` steps of 12 by 7 pixels down and right (up and left
        // when negative), and the release once the window has come along with the last step. The move is the `nth`
        // of the run; the capsule's place afterwards.
        const auto move_from = [&](Place from, std::size_t nth, int steps) {
            const int sign = steps < 0 ? -1 : 1;
            steps = std::abs(steps);
            const int px = from.x + 30, py = from.y + 28;
            output_of("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " mousedown 1");
            const bool began = testsupport::wait_for_log(log_file(), follows, 10s, nth);
            const Place held = place_of(window);
            for (int step = 1; began && step <= steps; ++step) {
                output_of("xdotool mousemove " + std::to_string(px + sign * step * 12) + " " +
                          std::to_string(py + sign * step * 7));
                std::this_thread::sleep_for(30ms);  // the hand's pace
            }
            if (began)
                testsupport::eventually([&] { return sign * (place_of(window).x - from.x) >= steps * 12 - 26; }, 10s);
            output_of("xdotool mouseup 1");
            EXPECT_TRUE(began) << "a held press did not start the move";
            EXPECT_EQ(held.x, from.x) << "the capsule moved before the pointer did";
            EXPECT_EQ(held.y, from.y) << "the capsule moved before the pointer did";
            const bool kept = testsupport::wait_for_log(log_file(), saved, 10s, nth);
            if (!kept) output_of("import -window root /tmp/capsule-fail.png");
            EXPECT_TRUE(kept) << "the place after the move was not saved; log:\n" << testsupport::read_text(log_file());
            const Place to = place_of(window);
            // The window follows the pointer from the moment the move began (a busy machine may start it a step late).
            EXPECT_NEAR(to.x - from.x, sign * steps * 12, 26);
            EXPECT_NEAR(to.y - from.y, sign * steps * 7, 16);
            return to;
        };
        moved = move_from(before, 1, -10);
        if (HasFailure()) return;
        // A short press only clicks: the capsule stays where it is. The page takes presses in turn: the next press,
        // held to move the capsule part of the way back, begins its move once the click has been taken, and a click
        // taken for the start of a move would have begun one of its own first.
        output_of("xdotool mousemove " + std::to_string(moved.x + 30) + " " + std::to_string(moved.y + 28) +
                  " click 1");
        moved = move_from(moved, 2, 5);
        EXPECT_EQ(testsupport::log_count(log_file(), follows), 2u) << "the short press began a move";
        EXPECT_EQ(testsupport::log_count(log_file(), saved), 2u) << "the short press began a move";
    }
    // The next start puts the capsule where the user left it.
    auto program = start_program(port);
    const std::string window = capsule_window();
    ASSERT_FALSE(window.empty());
    const Place restored = place_of(window);
    EXPECT_NEAR(restored.x, moved.x, 2);
    EXPECT_NEAR(restored.y, moved.y, 2);
}

}  // namespace
}  // namespace qm
