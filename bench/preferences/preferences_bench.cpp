// The settings are encoded on every save and on every prefs:changed event, and read at start-up and on every
// set_settings call. Goal: each of these stays well below a millisecond for the default record (about 30 KB of
// text, most of it the four default prompts).
#include <benchmark/benchmark.h>

#include "json/reader.hpp"
#include "persistence/preferences/preferences_json.hpp"

using namespace qm::prefs;

static void EncodeFileText(benchmark::State& state) {
    const Preferences prefs = default_preferences();
    for (auto _ : state) benchmark::DoNotOptimize(encode_preferences_pretty(prefs));
}
BENCHMARK(EncodeFileText);

static void EncodePageForm(benchmark::State& state) {
    const Preferences prefs = default_preferences();
    std::string out;
    for (auto _ : state) {
        out.clear();
        write_preferences_json(prefs, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(EncodePageForm);

static void ReadFileText(benchmark::State& state) {
    const std::string text = encode_preferences_pretty(default_preferences()).value();
    for (auto _ : state) benchmark::DoNotOptimize(read_preferences_text(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadFileText);

static void ReadParsedValue(benchmark::State& state) {
    const nlohmann::json value = nlohmann::json::parse(preferences_json(default_preferences()));
    for (auto _ : state) benchmark::DoNotOptimize(read_preferences_value(value));
}
BENCHMARK(ReadParsedValue);
