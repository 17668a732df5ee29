// Style-pack archives at the size a pack with a large icon reaches, the refusal of archives that are too large or
// inflate too far (which must stay quick and small in memory), and the history page's store work on a history of
// 10,000 entries (load, the recent-entries query and save).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/time_format.hpp"
#include "persistence/history/history_store.hpp"
#include "persistence/style_packs/builtin_style_packs.hpp"
#include "persistence/style_packs/style_pack_archive.hpp"
#include "persistence/style_packs/style_pack_store.hpp"

namespace {
namespace fs = std::filesystem;
using namespace qm;

fs::path bench_dir() {
    std::string pattern = (fs::temp_directory_path() / "qm-stylepacks-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A store holding the built-in packs and one pack whose icon is 5 MB of incompressible bytes.
std::unique_ptr<stylepacks::StylePackStore> store_with_big_icon(const fs::path& dir) {
    fs::create_directories(dir / "assets");
    std::vector<stylepacks::StylePack> packs;
    for (auto mode : {prefs::PolishMode::Raw, prefs::PolishMode::Light})
        packs.push_back(stylepacks::builtin_style_pack(mode));
    stylepacks::StylePack big = stylepacks::builtin_style_pack(prefs::PolishMode::Formal);
    big.id = "big";
    big.kind = stylepacks::StylePackKind::Imported;
    std::string icon(5u << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : icon) c = static_cast<char>(rng());
    big.icon_path = (dir / "icon.png").string();
    write_file(*big.icon_path, icon);
    packs.push_back(big);
    return std::make_unique<stylepacks::StylePackStore>(dir / "style-packs.json", dir / "assets", std::move(packs));
}

void BM_ExportPackWith5MbIcon(benchmark::State& state) {
    auto dir = bench_dir();
    auto store = store_with_big_icon(dir);
    for (auto _ : state) {
        if (!stylepacks::export_style_pack_to_zip(*store, "big", (dir / "out.zip").string())) std::abort();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (5 << 20));
    fs::remove_all(dir);
}
BENCHMARK(BM_ExportPackWith5MbIcon)->Unit(benchmark::kMillisecond);

void BM_ImportPackWith5MbIcon(benchmark::State& state) {
    auto dir = bench_dir();
    auto store = store_with_big_icon(dir);
    if (!stylepacks::export_style_pack_to_zip(*store, "big", (dir / "in.zip").string())) std::abort();
    for (auto _ : state) {
        auto pack = stylepacks::import_style_pack_from_zip(*store, (dir / "in.zip").string());
        if (!pack) std::abort();
        state.PauseTiming();
        (void)stylepacks::delete_style_pack(*store, pack->id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (5 << 20));
    fs::remove_all(dir);
}
BENCHMARK(BM_ImportPackWith5MbIcon)->Unit(benchmark::kMillisecond);

// A 2 GB file is refused by its size, before any of it is read.
void BM_Refuse2GbArchive(benchmark::State& state) {
    auto dir = bench_dir();
    auto store = store_with_big_icon(dir);
    std::ofstream(dir / "huge.zip").put('P');
    fs::resize_file(dir / "huge.zip", 2ull << 30);
    for (auto _ : state) {
        if (stylepacks::import_style_pack_from_zip(*store, (dir / "huge.zip").string())) std::abort();
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_Refuse2GbArchive)->Unit(benchmark::kMicrosecond);

// A prompt of 1 GB of spaces deflates to about 1 MB: the import stops at the entry cap (16 MiB inflated).
void BM_RefuseDecompressionBomb(benchmark::State& state) {
    auto dir = bench_dir();
    auto store = store_with_big_icon(dir);
    {
        stylepacks::ZipWriter zip;
        if (!zip.create(dir / "bomb.zip", std::chrono::system_clock::now())) std::abort();
        const std::string manifest =
            R"({"schemaVersion":1,"id":"b","name":"b","description":"","version":"1","baseMode":"raw","tags":[],)"
            R"("promptFile":"prompt.md","examplesFile":"examples.json"})";
        zip.begin_entry("manifest.json", manifest.size());
        zip.write(manifest);
        const std::string block(1u << 20, ' ');
        zip.begin_entry("prompt.md", std::uint64_t(1024) * block.size());
        for (int i = 0; i < 1024; ++i) zip.write(block);
        if (!zip.finish()) std::abort();
    }
    for (auto _ : state) {
        if (stylepacks::import_style_pack_from_zip(*store, (dir / "bomb.zip").string())) std::abort();
    }
    state.counters["archive_bytes"] = static_cast<double>(fs::file_size(dir / "bomb.zip"));
    fs::remove_all(dir);
}
BENCHMARK(BM_RefuseDecompressionBomb)->Unit(benchmark::kMillisecond);

// A history of 10,000 dictations of about 100 characters each, newest first.
struct BigHistory {
    fs::path dir = bench_dir();
    history::HistoryStore store{dir / "history.json"};
    BigHistory() {
        std::vector<history::DictationSession> entries(10000);
        const auto now = std::chrono::system_clock::now();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto& e = entries[i];
            e.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
            e.created_at = timefmt::to_rfc3339(now - std::chrono::seconds(30 * i));
            e.raw_transcript = "嗯那个就是我想问一下玻尿酸和水光针的区别，还有价格大概是多少，恢复期要多久" + std::to_string(i);
            e.final_text = "想了解玻尿酸与水光针的区别、价格区间和恢复期。" + std::to_string(i);
            e.mode = prefs::PolishMode::Light;
            e.style_pack_id = "builtin.light";
            e.insert_status = history::InsertStatus::Inserted;
            e.duration_ms = 4200;
            e.dictionary_entry_count = 2;
            e.has_audio_recording = true;
        }
        if (!history::save_history(store, entries)) std::abort();
    }
    ~BigHistory() { fs::remove_all(dir); }
};

void BM_History10kLoadAndList(benchmark::State& state) {
    BigHistory h;
    for (auto _ : state) {
        auto entries = history::load_history(h.store.path());
        if (!entries) std::abort();
        std::string out = "[";
        for (const auto& e : *entries) out += history::serialize_dictation_session(e) + ",";
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_History10kLoadAndList)->Unit(benchmark::kMillisecond);

void BM_History10kRecentQuery(benchmark::State& state) {
    BigHistory h;
    for (auto _ : state) benchmark::DoNotOptimize(history::recent_history_entries(h.store, 5));
}
BENCHMARK(BM_History10kRecentQuery)->Unit(benchmark::kMillisecond);

void BM_History10kSave(benchmark::State& state) {
    BigHistory h;
    auto entries = history::load_history(h.store.path());
    for (auto _ : state) {
        if (!history::save_history(h.store, *entries)) std::abort();
    }
}
BENCHMARK(BM_History10kSave)->Unit(benchmark::kMillisecond);

// delete_history_entry: load, drop one, save.
void BM_History10kDeleteEntry(benchmark::State& state) {
    BigHistory h;
    for (auto _ : state) {
        if (!history::remove_history_entry(h.store, "00000000-0000-4000-8000-100000005000")) std::abort();
    }
}
BENCHMARK(BM_History10kDeleteEntry)->Unit(benchmark::kMillisecond);

}  // namespace
