// One settings save as the settings page makes it: the page's record is read and converted, validated against
// the stored one, written to preferences.json through the atomic writer, and written again in the page form for
// the change event. Every other round changes the QA chord, so that the listener-restart path is taken.
// Goal: under 20 ms of our own time per save.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "persistence/preferences/preferences_json.hpp"
#include "persistence/preferences/preferences_store.hpp"
#include "settings/settings_apply.hpp"

using namespace qm;

static void SetSettingsRoundTrip(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "qm-settings-bench";
    std::filesystem::create_directories(dir);
    prefs::PreferencesStore store(dir / "preferences.json", prefs::default_preferences());
    settings::SettingsApplyPorts ports;
    ports.snapshot = [&] { return store.snapshot(); };
    ports.save = [&](prefs::Preferences p) -> settings::Outcome {
        if (auto s = store.save(std::move(p)); !s) return std::unexpected(s.error().full_text());
        return {};
    };
    ports.update = [&](const std::function<void(prefs::Preferences&)>& change)
        -> std::expected<prefs::Preferences, std::string> { return store.update(change).value(); };
    ports.apply_keyboard_list = [](bool, prefs::WindowsInsertionMode) -> settings::Outcome { return {}; };
    ports.sync_active_asr_provider = [](const std::string&) -> settings::Outcome { return {}; };
    int restarts = 0;
    ports.restart_listener = [&](settings::ListenerRestart) { ++restarts; };

    nlohmann::json page = nlohmann::json::parse(prefs::preferences_json(store.snapshot()));
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        page["qaHotkey"]["primary"] = flip ? "K" : ";";
        auto wire = prefs::read_preferences_value(page);
        auto next = prefs::convert_preferences_wire(std::move(*wire));
        if (auto applied = settings::apply_settings_change(ports, *next); !applied) state.SkipWithError(applied.error().c_str());
        benchmark::DoNotOptimize(prefs::preferences_json(*next));
    }
    state.counters["restarts"] = restarts;
    std::filesystem::remove_all(dir);
}
BENCHMARK(SetSettingsRoundTrip)->Unit(benchmark::kMillisecond);
