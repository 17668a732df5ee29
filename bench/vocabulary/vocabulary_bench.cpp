// Every dictation reads and decodes dictionary.json for its hit count and its hot-word lists, and rewrites
// history.json; these measure that work at the sizes a user reaches (1006 seeded words, 200 history entries).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/time_format.hpp"
#include "persistence/dictionary/builtin_hotwords.hpp"
#include "persistence/dictionary/dictionary_store.hpp"
#include "persistence/dictionary/hotword_lists.hpp"
#include "persistence/history/history_store.hpp"

namespace {
namespace fs = std::filesystem;
using namespace qm;

fs::path bench_dir() {
    std::string pattern = (fs::temp_directory_path() / "qm-vocab-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

std::unique_ptr<vocab::DictionaryStore> seeded_dictionary(const fs::path& dir) {
    auto store = std::make_unique<vocab::DictionaryStore>(dir / "dictionary.json");
    vocab::seed_builtin_hotwords(*store, vocab::builtin_medical_hotwords_text(), dir / "marker");
    return store;
}

void BM_RecordVocabHits(benchmark::State& state) {
    auto dir = bench_dir();
    auto store = seeded_dictionary(dir);
    const std::string text = "你这个情况主要还是下颌缘有点松，苹果肌这里也有点空，可以先看胶原和提升方向，热玛吉和超声炮都可以了解一下。";
    for (auto _ : state) benchmark::DoNotOptimize(vocab::record_vocab_hits(*store, text));
    fs::remove_all(dir);
}
BENCHMARK(BM_RecordVocabHits)->Unit(benchmark::kMillisecond);

void BM_EnabledHotwordPhrases(benchmark::State& state) {
    auto dir = bench_dir();
    auto store = seeded_dictionary(dir);
    for (auto _ : state) benchmark::DoNotOptimize(vocab::enabled_hotword_phrases(*store));
    fs::remove_all(dir);
}
BENCHMARK(BM_EnabledHotwordPhrases)->Unit(benchmark::kMillisecond);

void BM_HistoryAppendAtCap(benchmark::State& state) {
    auto dir = bench_dir();
    history::HistoryStore store(dir / "history.json");
    history::DictationSession entry;
    entry.created_at = timefmt::to_rfc3339(std::chrono::system_clock::now());
    entry.raw_transcript = std::string(300, 'a');
    entry.final_text = std::string(300, 'b');
    for (int i = 0; i < 200; ++i) {
        entry.id = std::to_string(i);
        (void)history::append_history_entry(store, entry, 7, std::nullopt);
    }
    for (auto _ : state) benchmark::DoNotOptimize(history::append_history_entry(store, entry, 7, std::nullopt));
    fs::remove_all(dir);
}
BENCHMARK(BM_HistoryAppendAtCap)->Unit(benchmark::kMillisecond);

}  // namespace
