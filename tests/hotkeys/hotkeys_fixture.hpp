#pragma once
// A hotkey host over in-memory preferences and style packs, a recording set of consumers, the in-process keyboard
// (or the X display when the test runs under Xvfb) and a running application for the main-thread work.
#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hotkeys/keyboard_hook.hpp"
#include "support/running_app.hpp"
#include "hotkeys/hotkey_service.hpp"
#include "hotkeys/style_switch.hpp"
#include "logging/logger.hpp"
#include "persistence/preferences/preferences.hpp"
#include "platform/keyboard_stand_in.hpp"

namespace qm::hotkeys::testing {

using namespace std::chrono_literals;

using testsupport::eventually;

// Records what the hotkeys asked of the features, in order.
class RecordingConsumers : public HotkeyConsumers {
public:
    void handle_hotkey_pressed() override { run("pressed"); }
    void handle_hotkey_released() override { run("released"); }
    void cancel_session() override { note("cancel_session"); }
    SessionPhase dictation_phase() const override { return phase; }
    void show_ai_cancelled() override { note("ai_cancelled"); }
    std::optional<CapsuleStateKind> last_capsule_state() const override { return capsule; }
    Status post_capsule_reveal(const framework::AppHandle&, std::uint64_t, CapsuleStateKind) override {
        note("reveal");
        return {};
    }
    void toggle_qa_panel() override { note("toggle_qa"); }
    bool qa_panel_or_session_active() const override { return qa_active; }
    void dismiss_qa_panel() override { note("dismiss_qa"); }
    // Noted, then the program's own style switch over the host (when one is set).
    void switch_style() override {
        note("switch_style");
        if (host) switch_to_previous_style_pack(*host);
    }
    void start_clipboard_reply() override { note("clipboard_reply"); }
    Status open_case_picker(const framework::AppHandle&) override {
        note("case_picker");
        return {};
    }
    Status refresh_tray_menu(const framework::AppHandle&) override {
        note("tray");
        return {};
    }
    void bring_main_window_forward(const framework::AppHandle&) override { note("main_forward"); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex);
        return calls_;
    }
    int count(const std::string& name) const {
        int n = 0;
        for (auto& c : calls()) n += c == name;
        return n;
    }
    bool wait_for(const std::string& name, int times = 1, std::chrono::milliseconds limit = 5s) const {
        return eventually([&] { return count(name) >= times; }, limit);
    }
    void clear() {
        std::lock_guard lock(mutex);
        calls_.clear();
    }

    HotkeyHost* host = nullptr;
    SessionPhase phase = SessionPhase::Idle;
    std::optional<CapsuleStateKind> capsule;
    bool qa_active = false;
    // How long an edge handler runs (the end of a dictation can take a while).
    std::chrono::milliseconds handler_time{0};

private:
    void note(std::string what) {
        std::lock_guard lock(mutex);
        calls_.push_back(std::move(what));
    }
    void run(const std::string& what) {
        note(what + ":begin");
        if (handler_time.count() > 0) std::this_thread::sleep_for(handler_time);
        note(what);
    }
    mutable std::mutex mutex;
    std::vector<std::string> calls_;
};

class FakeHost : public HotkeyHost {
public:
    FakeHost() { consumers_.host = this; }
    prefs::Preferences preferences_snapshot() const override {
        std::lock_guard lock(mutex);
        return prefs;
    }
    Result<prefs::Preferences> update_preferences(const std::function<void(prefs::Preferences&)>& change) override {
        std::lock_guard lock(mutex);
        ++updates;
        if (fail_saves) return fail("disk full");
        auto copy = prefs;
        change(copy);
        prefs = copy;
        return copy;
    }
    std::vector<stylepacks::StylePack> style_packs_snapshot() const override {
        std::lock_guard lock(mutex);
        return packs;
    }
    framework::AppHandle app_handle() const override {
        std::lock_guard lock(mutex);
        return app;
    }
    void write_listener_status(const ListenerStatusUpdate& s) override {
        std::lock_guard lock(mutex);
        statuses.push_back(s);
    }
    std::string listener_status_json() const override { return "{}"; }
    HotkeyFlags flags() override {
        return {shortcut_recording, trigger_held, ai_task, translation, capsule_generation};
    }
    Clock& clock() override { return *clock_ptr; }
    HotkeyConsumers& consumers() override { return consumers_; }

    void set(const std::function<void(prefs::Preferences&)>& change) {
        std::lock_guard lock(mutex);
        change(prefs);
    }
    void bind(framework::AppHandle a) {
        std::lock_guard lock(mutex);
        app = std::move(a);
    }
    std::vector<ListenerStatusUpdate> status_history() const {
        std::lock_guard lock(mutex);
        return statuses;
    }

    mutable std::mutex mutex;
    prefs::Preferences prefs = prefs::default_preferences();
    std::vector<stylepacks::StylePack> packs;
    framework::AppHandle app;
    std::vector<ListenerStatusUpdate> statuses;
    int updates = 0;
    bool fail_saves = false;
    std::atomic<bool> shortcut_recording{false}, trigger_held{false}, translation{false};
    AiTask ai_task;
    std::atomic<std::uint64_t> capsule_generation{0};
    std::shared_ptr<Clock> clock_ptr = system_clock();
    RecordingConsumers consumers_;
};

// The in-process keyboard shared by every test of the process (the registered-hotkey runtime is per process).
inline std::shared_ptr<platform::StandInKeyboard> stand_in_keyboard() {
    static auto keyboard = [] {
        auto k = platform::StandInKeyboard::create();
        platform::set_keyboard_input(k);
        return k;
    }();
    return keyboard;
}

class HotkeyServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyboard = stand_in_keyboard();
        host.set([](prefs::Preferences& p) {
            p.dictationHotkey = {"RightControl", {}};
            p.hotkey.trigger = prefs::HotkeyTrigger::RightControl;
            p.customComboHotkey.reset();
        });
    }
    void TearDown() override {
        if (service) {
            service->stop_supervisors();
            eventually([&] { return service->live_supervisors() == 0; });
            // On the main thread, as the exit handler runs: the releases happen there and then.
            if (app) app->on_main([&] { service->release_all_on_exit(); });
            else service->release_all_on_exit();
            clear_side_combo_binding();
            eventually([&] { return keyboard->installed_hooks() == 0; });
            // The bridges hold the service, which works on this fixture's host: let them end first.
            eventually([&] {
                for (int k = 0; k < static_cast<int>(BridgeKind::Count); ++k)
                    if (service->live_bridges(static_cast<BridgeKind>(k)) != 0) return false;
                return live_forward_threads() == 0;
            });
        }
        app.reset();
        service.reset();
        // As the program's exit does: hook threads that ended (a failed start among them) are joined.
        (void)join_hook_threads(std::chrono::seconds(1));
    }
    void start_app() {
        app = std::make_unique<testsupport::RunningApp>();
        host.bind(app->handle());
    }
    void make_service() { service = HotkeyService::create(host, keyboard); }
    // Starts the dictation listener and waits until its hook runs.
    void start_hook() {
        service->spawn_hotkey_supervisor();
        ASSERT_TRUE(eventually([&] { return service->hook_handle() != nullptr; }));
        ASSERT_TRUE(keyboard->wait_for_hooks(1));
    }

    // Stores a dictation chord and applies it as the dictation commands do.
    void set_dictation_binding(prefs::ShortcutBinding b) {
        host.set([&](prefs::Preferences& p) {
            p.dictationHotkey = b;
            apply_dictation_binding_to_prefs(p);
        });
        service->spawn_hotkey_bridge();
        service->update_combo_hotkey_binding();
    }

    FakeHost host;
    std::shared_ptr<platform::StandInKeyboard> keyboard;
    std::unique_ptr<testsupport::RunningApp> app;
    std::shared_ptr<HotkeyService> service;
    log::Capture logs;
};

}  // namespace qm::hotkeys::testing
