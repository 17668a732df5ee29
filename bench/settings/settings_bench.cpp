// One settings save as the settings page makes it: the page's record is read and converted, validated against
// the stored one, written to preferences.json through the atomic writer, and written again in the page form for
// the change event. Every other round changes the QA chord, so that the listener-restart path is taken.
// Goal: under 20 ms of our own time per save.
//
//   SetSettingsRoundTrip                    the restart hook only counts (no display needed)
//   SetSettingsRoundTripRebindingXHotkey    the hotkey service's real re-binding of the QA chord on the X display
//                                           in DISPLAY (a key grab moved by the main thread), timed until the new
//                                           chord is registered (the part after the save is reported on its own);
//                                           run under tests/hotkeys/x11/run_with_xvfb.sh
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "framework/app.hpp"
#include "hotkeys/hotkey_service.hpp"
#include "persistence/preferences/preferences_json.hpp"
#include "persistence/preferences/preferences_store.hpp"
#include "settings/settings_apply.hpp"

using namespace qm;

namespace {

settings::SettingsApplyServices store_services(prefs::PreferencesStore& store) {
    settings::SettingsApplyServices services;
    services.snapshot = [&] { return store.snapshot(); };
    services.save = [&](prefs::Preferences p) -> TextStatus {
        if (auto s = store.save(std::move(p)); !s) return std::unexpected(s.error().full_text());
        return {};
    };
    services.update = [&](const std::function<void(prefs::Preferences&)>& change)
        -> std::expected<prefs::Preferences, std::string> { return store.update(change).value(); };
    services.apply_keyboard_list = [](bool, prefs::WindowsInsertionMode) -> TextStatus { return {}; };
    services.sync_active_asr_provider = [](const std::string&) -> TextStatus { return {}; };
    return services;
}

// One save through the page's form: the QA chord flips between two keys on each call.
TextStatus save_from_page(const settings::SettingsApplyServices& services, nlohmann::json& page, bool flip) {
    page["qaHotkey"]["primary"] = flip ? "K" : ";";
    auto wire = prefs::read_preferences_value(page);
    auto next = prefs::convert_preferences_wire(std::move(*wire));
    auto applied = settings::apply_settings_change(services, *next);
    benchmark::DoNotOptimize(prefs::preferences_json(*next));
    return applied;
}

// The hotkey service's host over the benchmark's preferences store.
class StoreHost final : public hotkeys::HotkeyHost {
public:
    StoreHost(prefs::PreferencesStore& store, framework::AppHandle app) : store_(store), app_(std::move(app)) {}
    prefs::Preferences preferences_snapshot() const override { return store_.snapshot(); }
    Result<prefs::Preferences> update_preferences(const std::function<void(prefs::Preferences&)>& change) override {
        return store_.update(change);
    }
    std::vector<stylepacks::StylePack> style_packs_snapshot() const override { return {}; }
    framework::AppHandle app_handle() const override { return app_; }
    void write_listener_status(const hotkeys::ListenerStatusUpdate&) override {}
    std::string listener_status_json() const override { return "{}"; }
    hotkeys::HotkeyFlags flags() override {
        return {shortcut_recording_, trigger_held_, ai_task_, translation_, capsule_generation_};
    }
    Clock& clock() override { return *clock_; }
    hotkeys::HotkeyConsumers& consumers() override { return consumers_; }

private:
    prefs::PreferencesStore& store_;
    framework::AppHandle app_;
    std::atomic<bool> shortcut_recording_{false}, trigger_held_{false}, translation_{false};
    AiTask ai_task_;
    std::atomic<std::uint64_t> capsule_generation_{0};
    std::shared_ptr<Clock> clock_ = system_clock();
    hotkeys::HotkeyConsumers consumers_;
};

// Waits (at most 2 s) until the registered QA chord is no longer `before`.
bool wait_for_rebind(hotkeys::HotkeyService& service, const std::optional<platform::KeyCombination>& before) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < limit) {
        auto now = service.registered_combination(hotkeys::BridgeKind::Qa);
        if (now && now != before) return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace

static void SetSettingsRoundTrip(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "qm-settings-bench";
    std::filesystem::create_directories(dir);
    prefs::PreferencesStore store(dir / "preferences.json", prefs::default_preferences());
    auto services = store_services(store);
    int restarts = 0;
    services.restart_listener = [&](settings::ListenerRestart) { ++restarts; };

    nlohmann::json page = nlohmann::json::parse(prefs::preferences_json(store.snapshot()));
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        if (auto applied = save_from_page(services, page, flip); !applied) state.SkipWithError(applied.error().c_str());
    }
    state.counters["restarts"] = restarts;
    std::filesystem::remove_all(dir);
}
BENCHMARK(SetSettingsRoundTrip)->Unit(benchmark::kMillisecond);

static void SetSettingsRoundTripRebindingXHotkey(benchmark::State& state) {
    auto input = platform::open_x11_keyboard_input();
    if (!input) {
        state.SkipWithError(("no X display (run it under run_with_xvfb.sh): " + input.error()).c_str());
        return;
    }
    platform::set_keyboard_input(*input);
    const auto dir = std::filesystem::temp_directory_path() / "qm-settings-bench-x11";
    std::filesystem::create_directories(dir);
    prefs::PreferencesStore store(dir / "preferences.json", prefs::default_preferences());

    // The application loop is the main thread that makes the registrations.
    framework::AppConfig config;
    config.product_name = "bench";
    config.identifier = "com.example.quillmate-settings-bench";
    framework::Builder builder(config);
    auto app = builder.build();
    if (!app) {
        state.SkipWithError("the application did not build");
        return;
    }
    std::thread loop([&] { (void)app->run([](framework::AppHandle&, framework::RunEvent&) {}); });
    StoreHost host(store, app->handle());
    auto service = hotkeys::HotkeyService::create(host, *input);
    service->update_qa_hotkey_binding();  // registered once, as at start-up

    auto services = store_services(store);
    int restarts = 0;
    services.restart_listener = [&](settings::ListenerRestart which) {
        ++restarts;
        if (which == settings::ListenerRestart::Qa) service->update_qa_hotkey_binding();
    };
    nlohmann::json page = nlohmann::json::parse(prefs::preferences_json(store.snapshot()));
    bool flip = false;
    std::vector<double> rebind_ms;  // from the save's return to the new chord registered
    if (!wait_for_rebind(*service, std::nullopt)) state.SkipWithError("the QA chord was never registered");
    for (auto _ : state) {
        if (state.error_occurred()) break;
        flip = !flip;
        auto before = service->registered_combination(hotkeys::BridgeKind::Qa);
        if (auto applied = save_from_page(services, page, flip); !applied) {
            state.SkipWithError(applied.error().c_str());
            break;
        }
        const auto saved = std::chrono::steady_clock::now();
        if (!wait_for_rebind(*service, before)) {
            state.SkipWithError("the QA chord was not re-bound within 2 s");
            break;
        }
        rebind_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - saved).count());
    }
    if (!rebind_ms.empty()) {
        std::ranges::sort(rebind_ms);
        state.counters["rebind_after_save_p50_ms"] = rebind_ms[rebind_ms.size() / 2];
        state.counters["rebind_after_save_p95_ms"] =
            rebind_ms[std::min(rebind_ms.size() - 1, rebind_ms.size() * 95 / 100)];
    }
    state.counters["restarts"] = restarts;
    state.counters["goal_ms"] = 20;

    app->handle().run_on_main_thread([&] { service->release_all_on_exit(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app->handle().exit(0);
    loop.join();
    std::filesystem::remove_all(dir);
}
BENCHMARK(SetSettingsRoundTripRebindingXHotkey)->Unit(benchmark::kMillisecond)->UseRealTime();
