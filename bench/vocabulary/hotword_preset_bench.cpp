// Applying the built-in hot-word preset (1006 phrases) as 热词预设 → 应用 does it, to an empty dictionary and to a
// full one (3,000 words of the user's own already in it). The page decides per phrase whether it is added (not in
// the dictionary) or switched on (there but off), then sends those steps to the program a part of 250 phrases at a
// time (`add_vocab_batch`: one read and one write of dictionary.json per part). For comparison, the walk the page
// made before: one `add_vocab` (or `set_vocab_enabled`) per phrase, each a read, a decode and an atomic rewrite of
// the whole file. The goal is at most one second per apply on an idle machine; after the runs one line per
// dictionary says whether it was met or MISSED (with QM_BENCH_SUMMARY set, also added to that file).
#include <benchmark/benchmark.h>

#include "support/goal_lines.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "persistence/dictionary/builtin_hotwords.hpp"
#include "persistence/dictionary/dictionary_store.hpp"
#include "persistence/dictionary/unicode_lower.hpp"

namespace {
namespace fs = std::filesystem;
using namespace qm;

constexpr std::size_t kPart = 250;        // the page's part of a preset per call
constexpr std::size_t kUserWords = 3000;  // a full dictionary's own words
constexpr double kGoalSeconds = 1.0;

fs::path bench_dir() {
    std::string pattern = (fs::temp_directory_path() / "qm-preset-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// The dictionary before the apply: empty, or the user's own words (none of them a phrase of the preset).
void prepare(vocab::DictionaryStore& store, bool full) {
    std::vector<vocab::DictionaryEntry> entries;
    if (full) {
        for (std::size_t i = 0; i < kUserWords; ++i)
            entries.push_back({"user-" + std::to_string(i), "客户自定义词" + std::to_string(i), std::nullopt, true, 0,
                               "2026-01-01T00:00:00.000000000+00:00"});
    }
    if (!vocab::save_dictionary(store, entries)) std::abort();
}

// One apply as the page makes it: the steps decided against the list read first, then sent a part at a time, or
// phrase by phrase. The failures counted as the page counts them.
std::size_t apply_preset(vocab::DictionaryStore& store, const std::vector<std::string>& phrases, bool in_parts) {
    auto listed = vocab::list_vocab(store);
    if (!listed) std::abort();
    std::map<std::string, vocab::DictionaryEntry> known;
    for (const auto& e : *listed) known.emplace(vocab::unicode_lower(e.phrase), e);
    std::size_t failures = 0;
    for (std::size_t i = 0; i < phrases.size(); i += in_parts ? kPart : 1) {
        std::vector<std::string> add, enable;
        for (std::size_t j = i; j < std::min(phrases.size(), i + (in_parts ? kPart : 1)); ++j) {
            auto it = known.find(vocab::unicode_lower(phrases[j]));
            if (it == known.end()) add.push_back(phrases[j]);
            else if (!it->second.enabled) enable.push_back(it->second.id);
        }
        if (in_parts) {
            failures += vocab::add_vocab_batch(store, add, enable).failed;
            continue;
        }
        for (const auto& phrase : add) failures += vocab::add_vocab(store, phrase, std::nullopt) ? 0 : 1;
        for (const auto& id : enable) failures += vocab::set_vocab_enabled(store, id, true) ? 0 : 1;
    }
    return failures;
}

// The longest apply in parts seen per dictionary, for the goal lines.
std::map<std::string, double> g_longest;

void BM_ApplyBuiltinPreset(benchmark::State& state) {
    const bool full = state.range(0) != 0;
    const bool in_parts = state.range(1) != 0;
    // The preset as the page has it: the built-in list, trimmed and without repeats.
    std::vector<std::string> phrases;
    std::set<std::string> seen;
    for (auto& p : vocab::parse_hotword_text(vocab::builtin_medical_hotwords_text()))
        if (seen.insert(vocab::unicode_lower(p)).second) phrases.push_back(p);
    const fs::path dir = bench_dir();
    vocab::DictionaryStore store(dir / "dictionary.json");
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        prepare(store, full);
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        const std::size_t failures = apply_preset(store, phrases, in_parts);
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        if (failures != 0) state.SkipWithError("a step of the apply failed");
    }
    state.counters["phrases"] = static_cast<double>(phrases.size());
    if (in_parts) g_longest[full ? "a full dictionary" : "an empty dictionary"] = longest;
    fs::remove_all(dir);
}
// {full, in parts}: the apply as the page now makes it, then the walk of one call per phrase (once each: the
// walk takes tens of seconds).
BENCHMARK(BM_ApplyBuiltinPreset)->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ApplyBuiltinPreset)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond)->Iterations(1);

std::string goal_lines() {
    std::string lines;
    for (const auto& [dictionary, seconds] : g_longest) {
        char line[200];
        std::snprintf(line, sizeof line, "hotword_preset_bench to %s: longest %.3f s, goal at most %.1f s: %s\n",
                      dictionary.c_str(), seconds, kGoalSeconds, seconds <= kGoalSeconds ? "met" : "MISSED");
        lines += line;
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) { return qm::bench::run_benchmarks_with_goals(argc, argv, goal_lines); }
