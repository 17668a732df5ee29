// The global hotkeys on a real X display (Xvfb, started by run_with_xvfb.sh): xdotool presses keys through XTEST,
// which the hook counts as injected and accepts because WORDLARK_ACCEPT_SYNTHETIC_HOTKEY_EVENTS is 1. A plain X
// window of the test plays the focused application and records what reaches it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "hotkeys/hotkeys_fixture.hpp"
#include "hotkeys/x11/focused_window.hpp"
#include "persistence/preferences/preferences_json.hpp"
#include "support/quillmate_process.hpp"
#include "support/temp_dir.hpp"

// Xlib last: its macros clash with names in the program's headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace qm::hotkeys::testing {
namespace {

void xdotool(const std::string& args) {
    std::string command = "xdotool " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The trigger, the QA chord and the open-app chord, pressed with no grab in the way, reach the window.
void expect_keys_reach(FocusedWindow& window) {
    xdotool("key Control_R");
    xdotool("key ctrl+shift+semicolon");
    xdotool("key ctrl+shift+o");
    EXPECT_TRUE(window.saw("Control_R"));
    EXPECT_TRUE(window.saw("semicolon"));
    EXPECT_TRUE(window.saw("o"));
}

class X11Hotkeys : public HotkeyServiceTest {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under run_with_xvfb.sh";
        auto input = platform::open_x11_keyboard_input();
        ASSERT_TRUE(input) << input.error();
        platform::set_keyboard_input(*input);
        x11 = *input;
        host.set([](prefs::Preferences& p) {
            p.dictationHotkey = {"RightControl", {}};
            apply_dictation_binding_to_prefs(p);
            p.qaHotkey = prefs::default_qa_binding();
            p.openAppHotkey = prefs::ShortcutBinding{"O", {"ctrl", "shift"}};
        });
    }
    void TearDown() override {
        if (service) {
            service->stop_supervisors();
            eventually([&] { return service->live_supervisors() == 0; });
            if (app) app->on_main([&] { service->release_all_on_exit(); });
            clear_side_combo_binding();
        }
        app.reset();
        service.reset();
    }
    void start() {
        start_app();
        service = HotkeyService::create(host, x11);
        service->spawn_hotkey_supervisor();
        ASSERT_TRUE(eventually([&] { return service->hook_handle() != nullptr; }));
        service->spawn_ready_supervisors();
        ASSERT_TRUE(eventually([&] {
            return service->registered_combination(BridgeKind::Qa) &&
                   service->registered_combination(BridgeKind::OpenApp) &&
                   service->registered_combination(BridgeKind::Case);
        }));
    }
    std::shared_ptr<platform::KeyboardInput> x11;
};

TEST_F(X11Hotkeys, KeysReachTheirListenersInOrderAndOtherKeysReachOtherClients) {
    FocusedWindow window;
    ASSERT_TRUE(window.ok());
    start();
    auto& c = host.consumers_;

    // The dictation trigger: press and release reach the dictation handlers; the focused window sees neither.
    xdotool("keydown Control_R");
    ASSERT_TRUE(c.wait_for("pressed"));
    xdotool("keyup Control_R");
    ASSERT_TRUE(c.wait_for("released"));
    // The QA chord, then the open-app action hotkey.
    xdotool("key ctrl+shift+semicolon");
    ASSERT_TRUE(c.wait_for("toggle_qa"));
    xdotool("key ctrl+shift+o");
    ASSERT_TRUE(c.wait_for("main_forward"));
    EXPECT_EQ(c.calls(), (std::vector<std::string>{"pressed:begin", "pressed", "released:begin", "released",
                                                   "toggle_qa", "main_forward"}));
    EXPECT_TRUE(logs.contains("[hotkey] Windows trigger pressed vk=163"));

    // A key that is not bound reaches the other client; the bound ones did not.
    xdotool("key a");
    ASSERT_TRUE(window.saw("a"));
    auto seen = window.presses();
    EXPECT_FALSE(seen.contains("Control_R"));
    EXPECT_FALSE(seen.contains("semicolon"));
    EXPECT_FALSE(seen.contains("o"));

    // After the exit steps no grab remains: the same keys reach the other client.
    app->on_main([&] { service->release_all_on_exit(); });
    ASSERT_TRUE(eventually([&] { return !service->registered_combination(BridgeKind::Qa); }));
    // The hook's thread ends with its display connection closed, and every bridge with it: nothing is left to
    // hear a key.
    ASSERT_EQ(join_hook_threads(std::chrono::seconds(10)), 0u);
    ASSERT_TRUE(eventually([&] {
        for (int k = 0; k < static_cast<int>(BridgeKind::Count); ++k)
            if (service->live_bridges(static_cast<BridgeKind>(k)) != 0) return false;
        return true;
    }));
    window.clear();
    c.clear();
    expect_keys_reach(window);
    EXPECT_TRUE(c.calls().empty());
}

TEST_F(X11Hotkeys, SwitchingTheDictationBindingLeavesOneMechanismAndOneBridge) {
    FocusedWindow window;
    ASSERT_TRUE(window.ok());
    start();
    auto& c = host.consumers_;
    auto bridges = [&] {
        return std::tuple{service->live_bridges(BridgeKind::Dictation), service->live_bridges(BridgeKind::Combo),
                          service->live_bridges(BridgeKind::SideCombo)};
    };
    for (int round = 0; round < 2; ++round) {
        // xdotool presses left Ctrl along with right Ctrl (it sets the Control modifier through its first key), so
        // the chord names both sides.
        set_dictation_binding({"S", {"ctrl-left", "ctrl-right"}});
        ASSERT_TRUE(eventually([&] {
            return bridges() == std::tuple{1, 0, 1} && service->side_aware_combo_installed();
        }));
        EXPECT_FALSE(service->registered_combination(BridgeKind::Combo));
        c.clear();
        xdotool("keydown Control_R");
        xdotool("keydown s");
        xdotool("keyup s");
        xdotool("keyup Control_R");
        ASSERT_TRUE(c.wait_for("released")) << round;

        set_dictation_binding({"D", {"ctrl"}});
        ASSERT_TRUE(eventually([&] {
            return bridges() == std::tuple{1, 1, 0} && !service->side_aware_combo_installed();
        }));
        ASSERT_TRUE(eventually([&] { return service->registered_combination(BridgeKind::Combo).has_value(); }));
        c.clear();
        xdotool("keydown ctrl+d");
        ASSERT_TRUE(c.wait_for("pressed"));
        xdotool("keyup ctrl+d");
        ASSERT_TRUE(c.wait_for("released")) << round;

        set_dictation_binding({"RightControl", {}});
        ASSERT_TRUE(eventually([&] { return bridges() == std::tuple{1, 0, 0}; }));
        ASSERT_TRUE(eventually([&] { return !service->registered_combination(BridgeKind::Combo); }));
        c.clear();
        window.clear();
        xdotool("key Control_R");
        ASSERT_TRUE(c.wait_for("released")) << round;
        // The chord's key is no longer grabbed.
        xdotool("key ctrl+d");
        EXPECT_TRUE(window.saw("d"));
        EXPECT_FALSE(window.presses().contains("Control_R"));
    }
}

// The whole program: quillmate started on the display with its dictation trigger on right Ctrl.
TEST(QuillmateOnXvfb, HotkeysReachTheirListenersAndNoGrabOutlivesTheProgram) {
    namespace fs = std::filesystem;
    testsupport::TempDir dir;
    auto p = prefs::default_preferences();
    p.dictationHotkey = {"RightControl", {}};
    apply_dictation_binding_to_prefs(p);
    auto text = prefs::encode_preferences_pretty(p);
    ASSERT_TRUE(text);
    testsupport::write_text(dir / "roaming" / "Quillmate" / "preferences.json", *text);
    for (const char* sub : {"local", "config", "run", "home", "tmp"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    const std::vector<std::string> env = {
        std::string("DISPLAY=") + std::getenv("DISPLAY"), "WORDLARK_ACCEPT_SYNTHETIC_HOTKEY_EVENTS=1",
        "APPDATA=" + (dir / "roaming").string(),       "LOCALAPPDATA=" + (dir / "local").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
        "HOME=" + (dir / "home").string(),             "TMPDIR=" + (dir / "tmp").string(),
        "PATH=/usr/bin:/bin",
    };
    const fs::path log = dir / "local" / "Quillmate" / "Logs" / "quillmate.log";

    // With a display the program opens real windows and keeps the pages' tokens to itself, so the test ends it
    // from outside; the exit steps' own release is covered by the listener tests above.
    std::optional<testsupport::Process> quillmate;
    quillmate.emplace(std::vector<std::string>{testsupport::program().string()}, env, /*capture_stdout=*/false);
    for (const char* line : {"[coord] hotkey listener installed (after 1 attempt(s))",
                             "[coord] QA hotkey listener installed on main thread (after 1 attempt(s))",
                             "[coord] action hotkey OpenApp listener installed after 1 attempt(s)"})
        ASSERT_TRUE(testsupport::wait_for_log(log, line, 20s)) << line;

    FocusedWindow window;
    ASSERT_TRUE(window.ok());
    window.focus();
    xdotool("keydown Control_R");
    xdotool("keyup Control_R");
    // The trigger's edges are handled on the Coordinator's own threads; the next keys come once they are, as a
    // user's next keys come a moment later.
    ASSERT_TRUE(testsupport::wait_for_log(log, "[coord] hotkey released (mode=Toggle, phase="));
    xdotool("key a");
    EXPECT_TRUE(window.saw("a"));
    xdotool("key ctrl+shift+semicolon");
    xdotool("key ctrl+shift+o");
    // The hook sends each edge before it writes its own line, and the Coordinator, the QA panel and the action
    // hotkeys write theirs on threads of their own: only an order that one event causes is checked (a thread's own
    // lines, a key pressed after a line was seen).
    const std::string hook_pressed = "[hotkey] Windows trigger pressed vk=163";
    const std::string hook_released = "[hotkey] Windows trigger released vk=163";
    const std::string coord_pressed = "[coord] hotkey pressed (mode=Toggle, phase=Idle)";
    const std::string coord_released = "[coord] hotkey released (mode=Toggle, phase=";
    const std::string qa_edge = "[coord] QA hotkey edge (panel_visible=false)";
    const std::string open_app = "[hotkey] 打开应用快捷键按下";
    for (const auto& line : {hook_released, qa_edge, open_app})
        ASSERT_TRUE(testsupport::wait_for_log(log, line)) << line;
    const auto logged = testsupport::read_text(log);
    const std::vector<std::vector<std::string>> chains = {
        {hook_pressed, hook_released}, {coord_pressed, coord_released}, {hook_pressed, coord_released},
        {coord_released, qa_edge},     {coord_released, open_app},
    };
    for (const auto& chain : chains) {
        std::size_t at = 0;
        for (const auto& line : chain) {
            auto found = logged.find(line, at);
            ASSERT_NE(found, std::string::npos)
                << "missing or out of order: " << line << " (after " << chain.front() << ")";
            at = found + line.size();
        }
    }
    auto seen = window.presses();
    EXPECT_FALSE(seen.contains("Control_R"));
    EXPECT_FALSE(seen.contains("semicolon"));

    quillmate.reset();

    // No grab remains: the keys reach the other client.
    window.focus();
    window.clear();
    expect_keys_reach(window);
}

// Desktops keep some keys for themselves with a grab of their own: the trigger would never arrive. The listener
// says so, with the key and the reason, and is installed once the other program lets go.
TEST_F(X11Hotkeys, ATriggerKeyAnotherClientHoldsGivesAFailedStatusWithItsReason) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const Window root = DefaultRootWindow(other);
    const KeyCode right_ctrl = XKeysymToKeycode(other, XK_Control_R);
    XGrabKey(other, right_ctrl, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    start_app();
    service = HotkeyService::create(host, x11);
    service->spawn_hotkey_bridge();
    EXPECT_EQ(service->hook_handle(), nullptr);
    auto last = host.status_history().back();
    EXPECT_EQ(last.state, ListenerState::Failed);
    EXPECT_EQ(last.error_code, "hook_install_failed");
    EXPECT_EQ(last.error_message, "Windows low-level keyboard hook 安装失败: 无法独占全局按键 Control_R（已被其他程序抢占）");

    XUngrabKey(other, right_ctrl, AnyModifier, root);
    XCloseDisplay(other);
    service->spawn_hotkey_supervisor();
    ASSERT_TRUE(eventually([&] { return service->hook_handle() != nullptr; }));
    // The status is told after the handle is kept, from the supervisor's thread.
    EXPECT_TRUE(eventually([&] { return host.status_history().back().state == ListenerState::Installed; }));
    auto& c = host.consumers_;
    xdotool("keydown Control_R");
    EXPECT_TRUE(c.wait_for("pressed"));
    xdotool("keyup Control_R");
    EXPECT_TRUE(c.wait_for("released"));
}

}  // namespace
}  // namespace qm::hotkeys::testing
