// The local engine's cost over the recognizer library: a buffered decode of 5 s of audio through the program's
// session against the same decode made with the library's C interface directly (real-time factors, and the share
// the program adds), the resident memory after each of 100 load/release cycles, and the time from the end of a
// 5 s utterance (the key release) to its text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "asr/sherpa/sherpa_handles.hpp"
#include "asr/sherpa/sherpa_session.hpp"
#include "support/sherpa_models.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::asr;

constexpr int kSeconds = 5;

struct Fixture {
    fs::path root;
    std::shared_ptr<SherpaOnnxRuntime> runtime;
    std::vector<std::uint8_t> pcm;
    std::vector<float> samples;

    Fixture() {
        root = fs::temp_directory_path() / ("qm-sherpa-bench-" + std::to_string(getpid()));
        const fs::path dir = root / "sherpa-onnx" / "sense-voice-small-zh";
        if (!testsupport::make_synthetic_model("sense-voice", dir, "今天天气很好")) std::abort();
        runtime = std::make_shared<SherpaOnnxRuntime>(sherpa_library_backend(),
                                                      [r = root]() -> Result<fs::path> { return r; });
        for (int i = 0; i < 16000 * kSeconds; ++i) {
            const auto v = static_cast<std::int16_t>(3000 * std::sin(i * 0.06) * std::sin(i * 0.0007));
            pcm.push_back(static_cast<std::uint8_t>(v & 0xff));
            pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
            samples.push_back(static_cast<float>(v) / 32768.0f);
        }
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::size_t resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    return 0;
}

void BM_BufferedDecodeThroughTheProgram(benchmark::State& state) {
    auto& f = fixture();
    if (!load_sherpa_model(*f.runtime, "sense-voice-small-zh")) state.SkipWithError("load failed");
    for (auto _ : state) {
        auto s = SherpaSession::start(f.runtime, "sense-voice-small-zh", std::nullopt, {});
        (*s)->push(f.pcm);
        auto r = (*s)->transcribe(std::chrono::seconds(30));
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BufferedDecodeThroughTheProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BufferedDecodeWithTheLibraryDirectly(benchmark::State& state) {
    auto& f = fixture();
    const fs::path dir = f.root / "sherpa-onnx" / "sense-voice-small-zh";
    const std::string tokens = (dir / "tokens.txt").string(), model = (dir / "model.int8.onnx").string();
    SherpaOnnxOfflineRecognizerConfig c;
    std::memset(&c, 0, sizeof c);
    c.feat_config.sample_rate = 16000;
    c.feat_config.feature_dim = 80;
    c.model_config.tokens = tokens.c_str();
    c.model_config.sense_voice.model = model.c_str();
    c.model_config.sense_voice.language = "auto";
    c.model_config.sense_voice.use_itn = 1;
    c.model_config.num_threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    c.model_config.provider = "cpu";
    c.lm_config.scale = 1.0f;
    c.max_active_paths = 4;
    const OfflineRecognizerHandle r(SherpaOnnxCreateOfflineRecognizer(&c));
    for (auto _ : state) {
        const OfflineStreamHandle s(SherpaOnnxCreateOfflineStream(r.get()));
        SherpaOnnxAcceptWaveformOffline(s.get(), 16000, f.samples.data(), static_cast<int32_t>(f.samples.size()));
        SherpaOnnxDecodeOfflineStream(r.get(), s.get());
        const OfflineResultJson json(SherpaOnnxGetOfflineStreamResultAsJson(s.get()));
        benchmark::DoNotOptimize(json.get());
    }
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BufferedDecodeWithTheLibraryDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 load/release cycles: resident memory after the first cycles against after the last (goal: no growth).
void BM_LoadReleaseCycles(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        std::size_t after_10 = 0, loaded = 0;
        for (int i = 0; i < 100; ++i) {
            if (!load_sherpa_model(*f.runtime, "sense-voice-small-zh")) state.SkipWithError("load failed");
            loaded = resident_kib();
            release_sherpa_model(*f.runtime);
            malloc_trim(0);
            if (i == 9) after_10 = resident_kib();
        }
        const std::size_t after_100 = resident_kib();
        state.counters["rss_loaded_kib"] = static_cast<double>(loaded);
        state.counters["rss_released_after_10_kib"] = static_cast<double>(after_10);
        state.counters["rss_released_after_100_kib"] = static_cast<double>(after_100);
        state.counters["growth_10_to_100_kib"] = static_cast<double>(after_100) - static_cast<double>(after_10);
    }
}
BENCHMARK(BM_LoadReleaseCycles)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 5 s utterance pushed in 100 ms chunks while "speaking"; the time measured is from the last chunk (the key
// release) to the text, the model already loaded as after the first dictation.
void BM_KeyReleaseToText5s(benchmark::State& state) {
    auto& f = fixture();
    if (!load_sherpa_model(*f.runtime, "sense-voice-small-zh")) state.SkipWithError("load failed");
    for (auto _ : state) {
        state.PauseTiming();
        auto s = SherpaSession::start(f.runtime, "sense-voice-small-zh", std::nullopt, {});
        for (std::size_t off = 0; off < f.pcm.size(); off += 3200)
            (*s)->push(std::span(f.pcm).subspan(off, std::min<std::size_t>(3200, f.pcm.size() - off)));
        state.ResumeTiming();
        auto r = (*s)->transcribe(std::chrono::seconds(30));
        if (!r || r->text.empty()) state.SkipWithError("no text");
    }
}
BENCHMARK(BM_KeyReleaseToText5s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
