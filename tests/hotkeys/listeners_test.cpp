// The listeners on the in-process keyboard: supervisor retries and log lines, the hook's death and restart, the
// mechanism that serves each form of the dictation binding, the bridges, shortcut recording, the AI cancel, the
// release at exit, the style switch and the window keyboard path.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "hotkeys/hotkeys_fixture.hpp"

namespace qm::hotkeys::testing {
namespace {

namespace vk = platform::vk;

int count_containing(const std::vector<std::string>& lines, std::string_view fragment) {
    return static_cast<int>(std::ranges::count_if(lines, [&](const std::string& l) { return l.contains(fragment); }));
}

// A keyboard whose hooks take their time to come up (a busy desktop): create_hook waits until released.
class SlowHooks final : public platform::KeyboardInput {
public:
    explicit SlowHooks(std::shared_ptr<platform::StandInKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
    std::string_view backend_name() const override { return "slow"; }
    std::expected<std::unique_ptr<platform::KeyboardHook>, std::string> create_hook() override {
        std::unique_lock lock(mutex_);
        released_cv_.wait(lock, [&] { return released_; });
        return keyboard_->create_hook();
    }
    std::expected<std::shared_ptr<platform::HotkeyManager>, std::string> create_hotkey_manager() override {
        return keyboard_->create_hotkey_manager();
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        released_cv_.notify_all();
    }

private:
    std::shared_ptr<platform::StandInKeyboard> keyboard_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
};

// The start-up wait ran out before the hook came up. A hook that then starts anyway would swallow the trigger with
// nobody able to stop it: it removes itself instead.
TEST(KeyboardHookStart, AHookThatComesUpAfterTheWaitRemovesItself) {
    auto keyboard = platform::StandInKeyboard::create();
    auto slow = std::make_shared<SlowHooks>(keyboard);
    ManualClock clock;
    auto [tx, rx] = make_channel<HookEvent>();
    prefs::HotkeyBinding binding{prefs::HotkeyTrigger::RightControl, prefs::HotkeyMode::Toggle, std::nullopt};
    log::Capture capture;
    auto started = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
        return spawn_keyboard_hook_thread(binding, std::move(tx), slow, clock);
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(3));
    auto result = started.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "startup_timeout");

    slow->release();
    ASSERT_TRUE(eventually([&] {
        return capture.contains("[hotkey] keyboard hook came up after the start-up wait; removing it");
    }));
    // The line is written just before the removal: wait for the removal itself.
    EXPECT_TRUE(eventually([&] { return keyboard->installed_hooks() == 0; }));
    // The trigger reaches the focused application; nothing reaches the abandoned channel.
    EXPECT_FALSE(keyboard->key_down(vk::RControl).swallowed);
    EXPECT_FALSE(keyboard->key_up(vk::RControl).swallowed);
    EXPECT_EQ(rx.try_recv(), std::nullopt);

    // Its thread is joined, not left behind: once it has ended, no hook thread is left unjoined.
    EXPECT_TRUE(eventually([&] { return join_ended_hook_threads() == 0; }));
}

// A start joins the hook threads that ended before it, and stopping a hook lets its thread be joined at once.
TEST(KeyboardHookStart, HookThreadsAreJoined) {
    ASSERT_EQ(join_hook_threads(std::chrono::seconds(5)), 0u);  // hooks of earlier tests
    auto keyboard = platform::StandInKeyboard::create();
    auto clock = system_clock();
    prefs::HotkeyBinding binding{prefs::HotkeyTrigger::RightControl, prefs::HotkeyMode::Toggle, std::nullopt};
    std::vector<std::shared_ptr<KeyboardHookHandle>> hooks;
    for (int i = 0; i < 3; ++i) {
        auto [tx, rx] = make_channel<HookEvent>();
        auto started = spawn_keyboard_hook_thread(binding, std::move(tx), keyboard, *clock);
        ASSERT_TRUE(started.has_value());
        hooks.push_back(*started);
    }
    EXPECT_EQ(join_ended_hook_threads(), 3u);
    hooks[0]->stop();
    ASSERT_TRUE(eventually([&] { return hooks[0]->thread_ended(); }));
    EXPECT_TRUE(eventually([&] { return join_ended_hook_threads() == 2; }));
    for (auto& h : hooks) h->stop();
    EXPECT_EQ(join_hook_threads(std::chrono::seconds(5)), 0u);
    EXPECT_EQ(keyboard->installed_hooks(), 0);
}

TEST_F(HotkeyServiceTest, SupervisorRetriesWithItsLogCadence) {
    auto clock = std::make_shared<ManualClock>();
    host.clock_ptr = clock;
    keyboard->fail_next("install", "拒绝访问。 (0x80070005)", 4);
    make_service();
    service->spawn_hotkey_supervisor();
    for (int failed = 1; failed <= 4; ++failed) {
        ASSERT_TRUE(eventually([&] {
            auto h = host.status_history();
            return std::ranges::count_if(h, [](auto& s) { return s.state == ListenerState::Failed; }) == failed;
        }));
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        clock->advance(std::chrono::seconds(3));
    }
    ASSERT_TRUE(eventually([&] { return service->hook_handle() != nullptr; }));
    ASSERT_TRUE(eventually([&] { return service->live_bridges(BridgeKind::Dictation) == 1; }));

    std::vector<std::string> starting;
    for (auto& s : host.status_history())
        if (s.state == ListenerState::Starting) starting.push_back(*s.message);
    EXPECT_EQ(starting, (std::vector<std::string>{"正在安装全局快捷键监听（第 1 次）", "正在安装全局快捷键监听（第 2 次）",
                                                  "正在安装全局快捷键监听（第 3 次）", "正在安装全局快捷键监听（第 4 次）",
                                                  "正在安装全局快捷键监听（第 5 次）"}));
    auto failed = host.status_history()[1];
    EXPECT_EQ(failed.message, "Windows low-level keyboard hook 安装失败: 拒绝访问。 (0x80070005)");
    EXPECT_EQ(failed.error_code, "hook_install_failed");
    EXPECT_EQ(host.status_history().back().message, "Windows 低层键盘 hook 已安装");

    auto lines = logs.messages();
    EXPECT_EQ(count_containing(lines, "[coord] hotkey listener attempt #1 failed: Windows low-level keyboard hook "
                                      "安装失败: 拒绝访问。 (0x80070005); retrying in 3s"), 1);
    EXPECT_EQ(count_containing(lines, "attempt #2 failed"), 1);
    EXPECT_EQ(count_containing(lines, "attempt #3 failed"), 1);
    EXPECT_EQ(count_containing(lines, "attempt #4 failed"), 0);
    EXPECT_EQ(count_containing(lines, "[coord] hotkey listener installed (after 5 attempt(s))"), 1);

    // A second supervisor finds the hook and ends without touching the status.
    auto before = host.status_history().size();
    service->spawn_hotkey_supervisor();
    EXPECT_TRUE(eventually([&] { return service->live_supervisors() == 0; }));
    EXPECT_EQ(host.status_history().size(), before);
    EXPECT_EQ(service->live_bridges(BridgeKind::Dictation), 1);
}

// The supervisors of registered chords: a refused registration is logged with the chord's name and tried again
// after 3 s; once registered, QA keeps watching (its binding may go to the hook) and the others end.
TEST_F(HotkeyServiceTest, ChordSupervisorsRetryLogAndEndByTheirRow) {
    struct Case {
        HotkeySupervisor which;
        std::function<void(prefs::Preferences&)> bind;
        BridgeKind registration;
        std::string failed_line;
        std::string installed_line;  // empty: not logged
        bool keeps_watching;
    } cases[] = {
        {HotkeySupervisor::Qa,
         [](prefs::Preferences& p) {
             p.qaHotkey = prefs::ShortcutBinding{"K", {"ctrl", "alt"}};
         },
         BridgeKind::Qa, "[coord] QA hotkey 第 1 次注册失败: ",
         "[coord] QA hotkey listener installed on main thread (after 2 attempt(s))", true},
        {HotkeySupervisor::Combo,
         [](prefs::Preferences& p) {
             p.dictationHotkey = {"D", {"ctrl"}};
             apply_dictation_binding_to_prefs(p);
         },
         BridgeKind::Combo, "[coord] combo hotkey 第 1 次注册失败: ",
         "[coord] combo hotkey listener installed on main thread (after 2 attempt(s))", false},
        {HotkeySupervisor::Translation,
         [](prefs::Preferences& p) {
             p.translationHotkey = {"T", {"ctrl", "alt"}};
         },
         BridgeKind::Translation, "[coord] translation hotkey 第 1 次注册失败: ", "", false},
        {HotkeySupervisor::OpenApp,
         [](prefs::Preferences& p) {
             p.openAppHotkey = prefs::ShortcutBinding{"O", {"ctrl", "alt"}};
         },
         BridgeKind::OpenApp, "[coord] action hotkey OpenApp 第 1 次注册失败: ",
         "[coord] action hotkey OpenApp listener installed after 2 attempt(s)", false},
    };
    start_app();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failed_line);
        log::Capture capture;
        auto clock = std::make_shared<ManualClock>();
        host.clock_ptr = clock;
        host.set(c.bind);
        make_service();
        keyboard->fail_next("register", "已被其他程序占用", 1);
        service->spawn_supervisor(c.which);
        ASSERT_TRUE(eventually([&] { return capture.contains(c.failed_line); }));
        EXPECT_TRUE(capture.contains("; 3s 后重试"));
        EXPECT_FALSE(service->registered_combination(c.registration).has_value());
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        clock->advance(std::chrono::seconds(3));
        ASSERT_TRUE(eventually([&] { return service->registered_combination(c.registration).has_value(); }));
        if (!c.installed_line.empty()) EXPECT_TRUE(eventually([&] { return capture.contains(c.installed_line); }));
        if (c.keeps_watching) {
            ASSERT_TRUE(clock->wait_for_sleepers(1));
            EXPECT_EQ(service->live_supervisors(), 1);
            // Switched off: its next look releases the registration, and it goes on watching.
            host.set([](prefs::Preferences& p) { p.qaHotkey.reset(); });
            clock->advance(std::chrono::seconds(5));
            ASSERT_TRUE(eventually([&] { return !service->registered_combination(c.registration).has_value(); }));
            ASSERT_TRUE(clock->wait_for_sleepers(1));
            EXPECT_EQ(service->live_supervisors(), 1);
        } else {
            EXPECT_TRUE(eventually([&] { return service->live_supervisors() == 0; }));
        }
        TearDown();
        start_app();
    }
}

TEST_F(HotkeyServiceTest, WithoutADisplayTheListenerFailsWithTheReason) {
    auto none = platform::unavailable_keyboard_input("未设置 DISPLAY，没有可用的 X 显示");
    service = HotkeyService::create(host, none);
    service->spawn_hotkey_bridge();
    auto last = host.status_history().back();
    EXPECT_EQ(last.state, ListenerState::Failed);
    EXPECT_EQ(last.message, "Windows low-level keyboard hook 安装失败: 未设置 DISPLAY，没有可用的 X 显示");
}

TEST_F(HotkeyServiceTest, AHookThatDiesLeavesItsSlotReportsFailedAndIsInstalledAgain) {
    make_service();
    start_hook();
    auto first = service->hook_handle();
    keyboard->break_hook_loops();
    ASSERT_TRUE(eventually([&] {
        auto h = host.status_history();
        return std::ranges::any_of(h, [](auto& s) { return s.error_code == "hook_thread_ended"; });
    }));
    ASSERT_TRUE(eventually([&] { return service->hook_handle() && service->hook_handle() != first; }));
    ASSERT_TRUE(eventually([&] { return host.status_history().back().state == ListenerState::Installed; }));
    ASSERT_TRUE(eventually([&] { return service->live_bridges(BridgeKind::Dictation) == 1; }));
    EXPECT_TRUE(logs.contains("[hotkey] Windows GetMessageW 返回错误，hook 线程退出"));
    keyboard->key_down(vk::RControl);
    keyboard->key_up(vk::RControl);
    EXPECT_TRUE(host.consumers_.wait_for("released"));
}

// Which mechanism serves the dictation binding, and how many bridges run.
struct Mechanism {
    prefs::HotkeyTrigger hook_trigger;
    bool side_aware;
    bool registered;
    int dictation_bridges, combo_bridges, side_bridges;
    bool operator==(const Mechanism&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Mechanism& m) {
    return os << "trigger=" << static_cast<int>(m.hook_trigger) << " side=" << m.side_aware << " reg=" << m.registered
              << " bridges=" << m.dictation_bridges << "/" << m.combo_bridges << "/" << m.side_bridges;
}

TEST_F(HotkeyServiceTest, EachBindingFormHasExactlyOneMechanismAndOneBridge) {
    start_app();
    make_service();
    start_hook();
    auto mechanism = [&] {
        // The service takes its hook lock before the binding lock; the probe never holds the binding lock while it
        // asks the service for anything.
        const auto hook = service->hook_handle();
        prefs::HotkeyTrigger trigger;
        {
            std::shared_lock lock(hook->state()->binding_mutex);
            trigger = hook->state()->dictation_binding.trigger;
        }
        return Mechanism{trigger,
                         service->side_aware_combo_installed(),
                         service->registered_combination(BridgeKind::Combo).has_value(),
                         service->live_bridges(BridgeKind::Dictation), service->live_bridges(BridgeKind::Combo),
                         service->live_bridges(BridgeKind::SideCombo)};
    };
    auto& c = host.consumers_;
    const Mechanism trigger{prefs::HotkeyTrigger::RightControl, false, false, 1, 0, 0};
    const Mechanism side{prefs::HotkeyTrigger::Custom, true, false, 1, 0, 1};
    const Mechanism generic{prefs::HotkeyTrigger::Custom, false, true, 1, 1, 0};
    for (int round = 0; round < 2; ++round) {
        set_dictation_binding({"RightControl", {}});
        ASSERT_TRUE(eventually([&] { return mechanism() == trigger; })) << mechanism();
        c.clear();
        keyboard->key_down(vk::RControl);
        keyboard->key_up(vk::RControl);
        ASSERT_TRUE(c.wait_for("released"));

        set_dictation_binding({"S", {"ctrl-right"}});
        ASSERT_TRUE(eventually([&] { return mechanism() == side; })) << mechanism();
        c.clear();
        EXPECT_FALSE(keyboard->key_down(vk::RControl).swallowed);  // the chord's keys still reach the program
        keyboard->key_down(vk::KeyA + ('S' - 'A'));
        keyboard->key_up(vk::KeyA + ('S' - 'A'));
        keyboard->key_up(vk::RControl);
        ASSERT_TRUE(c.wait_for("released"));

        set_dictation_binding({"S", {"ctrl"}});
        ASSERT_TRUE(eventually([&] { return mechanism() == generic; })) << mechanism();
        c.clear();
        keyboard->key_down(vk::LControl);
        EXPECT_TRUE(keyboard->key_down(vk::KeyA + ('S' - 'A')).hotkey);
        keyboard->key_up(vk::KeyA + ('S' - 'A'));
        keyboard->key_up(vk::LControl);
        ASSERT_TRUE(c.wait_for("released"));
        EXPECT_EQ(c.calls(), (std::vector<std::string>{"pressed:begin", "pressed", "released:begin", "released"}));
    }
    set_dictation_binding({"RightControl", {}});
    ASSERT_TRUE(eventually([&] { return mechanism() == trigger; })) << mechanism();
}

TEST_F(HotkeyServiceTest, BridgesRunHandlersInOrderAndToCompletion) {
    make_service();
    start_hook();
    host.consumers_.handler_time = 30ms;
    for (int i = 0; i < 2; ++i) {
        keyboard->key_down(vk::RControl);
        keyboard->key_up(vk::RControl);
    }
    ASSERT_TRUE(host.consumers_.wait_for("released", 2));
    EXPECT_EQ(host.consumers_.calls(),
              (std::vector<std::string>{"pressed:begin", "pressed", "released:begin", "released", "pressed:begin",
                                        "pressed", "released:begin", "released"}));
}

TEST_F(HotkeyServiceTest, EscapeRacingTheCancelCommandShowsTheAiCancelOnce) {
    make_service();
    start_hook();
    for (int round = 0; round < 20; ++round) {
        host.consumers_.clear();
        ASSERT_TRUE(host.ai_task.begin());
        std::thread command([&] { service->cancel_dictation(); });
        keyboard->key_down(vk::Escape);
        command.join();
        ASSERT_TRUE(host.consumers_.wait_for("cancel_session", 2));
        EXPECT_EQ(host.consumers_.count("ai_cancelled"), 1);
        keyboard->key_up(vk::Escape);
    }
    EXPECT_EQ(host.ai_task.generation(), 40u);  // each round began one task and cancelled it
}

TEST_F(HotkeyServiceTest, EventsAreDroppedWhileAShortcutIsRecorded) {
    make_service();
    start_hook();
    keyboard->key_down(vk::RControl);
    ASSERT_TRUE(host.consumers_.wait_for("pressed"));
    host.trigger_held = true;
    service->set_shortcut_recording_active(true);
    EXPECT_FALSE(host.trigger_held.load());
    keyboard->key_up(vk::RControl);
    keyboard->key_down(vk::Escape);
    keyboard->key_up(vk::Escape);
    keyboard->key_down(vk::RControl);
    keyboard->key_up(vk::RControl);
    service->handle_window_hotkey_event("keydown", "Escape", "Escape", false);
    // The recording ends once the dictation bridge has dealt with every event the hook sent it.
    const auto sent = service->hook_handle()->state()->events_sent.load();
    EXPECT_TRUE(eventually([&] { return service->bridged_messages(BridgeKind::Dictation) == sent; }))
        << service->bridged_messages(BridgeKind::Dictation) << " of " << sent;
    service->set_shortcut_recording_active(false);
    EXPECT_EQ(host.consumers_.calls(), (std::vector<std::string>{"pressed:begin", "pressed"}));
    // The first press after the recording is a new press: the latches were cleared.
    keyboard->key_down(vk::RControl);
    ASSERT_TRUE(host.consumers_.wait_for("pressed", 2));
    EXPECT_TRUE(logs.contains("[coord] shortcut recording active=true"));
    EXPECT_TRUE(logs.contains("[coord] shortcut recording active=false"));
    keyboard->key_up(vk::RControl);
}

// A running service whose seven chords (dictation, translation, QA, the three actions and the case picker) are all
// registered and kept in their slots, each with its bridge running.
class SevenChordsTest : public HotkeyServiceTest {
protected:
    void start_with_seven_chords() {
        start_app();
        host.set([](prefs::Preferences& p) {
            p.dictationHotkey = {"D", {"ctrl"}};
            apply_dictation_binding_to_prefs(p);
            p.translationHotkey = {"T", {"ctrl", "alt"}};
            p.qaHotkey = prefs::default_qa_binding();
            p.switchStyleHotkey = prefs::ShortcutBinding{"S", {"ctrl", "shift"}};
            p.openAppHotkey = prefs::ShortcutBinding{"O", {"ctrl", "shift"}};
            p.clipboardReplyHotkey = prefs::ShortcutBinding{"Y", {"ctrl", "shift"}};
        });
        make_service();
        start_hook();
        service->spawn_ready_supervisors();
        ASSERT_TRUE(eventually([&] { return keyboard->registered().size() == 7; })) << keyboard->registered().size();
        // A bridge starts once its registration is kept in its slot.
        ASSERT_TRUE(eventually([&] {
            for (auto kind : {BridgeKind::Qa, BridgeKind::Combo, BridgeKind::Translation, BridgeKind::SwitchStyle,
                              BridgeKind::OpenApp, BridgeKind::ClipboardReply, BridgeKind::Case})
                if (service->live_bridges(kind) != 1) return false;
            return true;
        }));
    }
};

TEST_F(SevenChordsTest, ExitReleasesTheRegistrationsInOrder) {
    ASSERT_NO_FATAL_FAILURE(start_with_seven_chords());
    auto id = [](std::uint8_t m, char key) {
        std::uint32_t k = key == ';' ? vk::Oem1 : vk::KeyA + static_cast<std::uint32_t>(key - 'A');
        return platform::make_combination(m, k);
    };
    using namespace platform::mods;
    std::vector<platform::KeyCombination> expected = {
        id(Control | Shift, ';'), id(Control, 'D'),         id(Control | Alt, 'T'),  id(Control | Shift, 'S'),
        id(Control | Shift, 'O'), id(Control | Shift, 'Y'), id(Control | Shift, 'I')};
    // A QA press reaches the QA panel; a case press the case picker.
    keyboard->key_down(vk::LControl);
    keyboard->key_down(vk::LShift);
    keyboard->key_down(vk::Oem1);
    keyboard->key_up(vk::Oem1);
    keyboard->key_down(vk::KeyA + ('I' - 'A'));
    keyboard->key_up(vk::KeyA + ('I' - 'A'));
    keyboard->key_up(vk::LShift);
    keyboard->key_up(vk::LControl);
    EXPECT_TRUE(host.consumers_.wait_for("toggle_qa"));
    EXPECT_TRUE(host.consumers_.wait_for("case_picker"));

    auto before = keyboard->unregistered().size();
    app->on_main([&] { service->release_all_on_exit(); });
    EXPECT_TRUE(eventually([&] { return keyboard->installed_hooks() == 0; }));
    auto released = keyboard->unregistered();
    ASSERT_EQ(released.size(), before + 7);
    EXPECT_EQ(std::vector(released.begin() + static_cast<long>(before), released.end()), expected);
    EXPECT_TRUE(eventually([&] {
        for (int k = 0; k < static_cast<int>(BridgeKind::Count); ++k)
            if (service->live_bridges(static_cast<BridgeKind>(k)) != 0) return false;
        return true;
    }));
}

TEST_F(SevenChordsTest, RegistrationsThatLostTheirConnectionAreMadeAgainOnce) {
    ASSERT_NO_FATAL_FAILURE(start_with_seven_chords());
    auto ids = [&] {
        std::vector<std::uint32_t> out;
        for (const auto& c : keyboard->registered()) out.push_back(c.id);
        std::ranges::sort(out);
        return out;
    };
    const auto before = ids();

    log::Capture capture;
    keyboard->lose_hotkey_connections();
    // The service hears of it once for all its registrations, and its supervisors register every chord again on
    // a new connection.
    ASSERT_TRUE(eventually([&] { return ids() == before; })) << keyboard->registered().size();
    const auto told = std::ranges::count(capture.messages(),
                                         std::string("[coord] registered hotkeys lost their display connection; "
                                                     "registering them again"));
    EXPECT_EQ(told, 1);
}

TEST_F(HotkeyServiceTest, StyleSwitchStepsBackwardsThroughTheEnabledPacks) {
    start_app();
    make_service();
    auto pack = [](std::string id, bool enabled) {
        stylepacks::StylePack p;
        p.id = std::move(id);
        p.enabled = enabled;
        return p;
    };
    host.packs = {pack("A", true), pack("x", false), pack("B", true), pack("C", true)};
    struct Case {
        std::string active, next;
    } cases[] = {{"B", "A"}, {"A", "C"}, {"C", "B"}, {"x", "C"}, {"b", "C"}};
    // The switch-style hotkey's action goes to the consumers' style switch, as every other action does.
    for (const auto& c : cases) {
        host.set([&](prefs::Preferences& p) { p.activeStylePackId = c.active; });
        service->handle_action_hotkey(ActionHotkeyKind::SwitchStyle);
        EXPECT_EQ(host.preferences_snapshot().activeStylePackId, c.next) << c.active;
    }
    EXPECT_EQ(host.consumers_.count("switch_style"), 5);
    EXPECT_TRUE(host.consumers_.wait_for("tray", 5));
    EXPECT_TRUE(logs.contains("[coord] switch style hotkey changed active style pack to C"));

    host.packs = {pack("A", true), pack("B", false)};
    int updates = host.updates;
    service->switch_style_on_hotkey();
    EXPECT_EQ(host.updates, updates);
    EXPECT_TRUE(logs.contains("[coord] switch style hotkey ignored: enabled style count <= 1"));

    host.packs = {pack("A", true), pack("B", true)};
    host.fail_saves = true;
    service->switch_style_on_hotkey();
    EXPECT_TRUE(logs.contains("[coord] switch style hotkey 保存失败: disk full"));
}

TEST_F(HotkeyServiceTest, WindowKeyboardPath) {
    make_service();
    struct Case {
        std::string type, key;
        bool repeat, qa_active;
        std::vector<std::string> calls;
        bool logged;
    } cases[] = {
        {"keydown", "Escape", false, true, {"dismiss_qa"}, false},
        {"keydown", "Escape", true, false, {"cancel_session"}, false},
        {"keyup", "Escape", false, false, {}, false},
        {"keydown", "a", false, false, {}, true},
        {"keydown", "Control", true, false, {}, false},
        {"keyup", "Control", false, false, {}, false},
    };
    for (const auto& c : cases) {
        log::Capture capture;
        host.consumers_.clear();
        host.consumers_.qa_active = c.qa_active;
        service->handle_window_hotkey_event(c.type, c.key, "Code", c.repeat);
        EXPECT_EQ(host.consumers_.calls(), c.calls) << c.type << " " << c.key;
        EXPECT_EQ(capture.contains("[window-hotkey] ignored because Windows lifecycle owner is the low-level hook"),
                  c.logged)
            << c.type << " " << c.key;
    }
}

}  // namespace
}  // namespace qm::hotkeys::testing
