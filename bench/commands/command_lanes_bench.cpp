// Commands that must answer at once, measured while five `sherpa_onnx_asr_fetch_remote_info` calls hang: the loopback
// hub answers each listing with its headers and then sends nothing for as long as the run lasts. Each iteration
// calls one command through the command table as the page bridge does and waits for its answer; the counter max_ms
// is the slowest answer of the run (goal: under 1000 ms; before the commands had threads of their own, these calls
// waited for as long as the hub held the listings).
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "asr/model_downloads/model_downloads.hpp"
#include "asr/sherpa/sherpa_runtime.hpp"
#include "commands/dictation_commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/microphone_commands.hpp"
#include "commands/sherpa_asr_commands.hpp"
#include "coordinator/coordinator.hpp"
#include "framework/app.hpp"
#include "platform/audio_capture.hpp"
#include "platform/clipboard.hpp"
#include "platform/foreground_window.hpp"
#include "platform/output_mute.hpp"
#include "support/fake_model_hub.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

constexpr const char* kRepo = "csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09";

struct Answer {
    bool ok = false;
    std::string text;
};

// One program's worth of command state, with five listings hanging for the whole run.
struct Setup {
    testsupport::PrivateProfile profile;
    testsupport::FakeModelHub hub;
    commands::CommandTable table;
    framework::Builder builder{framework::AppConfig{}};
    framework::AppHandle app = builder.handle();
    std::shared_ptr<coord::Coordinator> coordinator;
    std::vector<std::future<Answer>> listings;

    Setup() {
        hub.put_file(kRepo, "model.int8.onnx", std::string(100, 'x'));
        hub.put_file(kRepo, "tokens.txt", "a 0\n", false);
        hub.set_tree_stall(kRepo, true);
        coord::CoordinatorServices s;
        s.windows = std::make_shared<platform::StandInDesktop>();
        s.output = std::make_shared<platform::StandInOutputEndpoint>();
        s.clipboard = std::make_shared<platform::StandInClipboard>();
        s.microphone_consent_denied = [] { return false; };
        coordinator = coord::init_coordinator(nullptr, nullptr, s);
        app.manage(coordinator);
        auto downloads = std::make_shared<asr::SherpaDownloadManager>();
        downloads->environment.hub.huggingface_base = downloads->environment.hub.mirror_base = hub.base();
        app.manage(downloads);
        app.manage(std::make_shared<asr::SherpaOnnxRuntime>(
            nullptr, [this]() -> Result<std::filesystem::path> { return profile / "models"; }));
        platform::WavClip silence{{16000, 1, platform::SampleFormat::I16}, std::vector<std::uint8_t>(3200, 0)};
        commands::add_sherpa_asr_commands(table);
        commands::add_microphone_commands(table, platform::wav_file_host(std::move(silence), "WAV: quiet", false));
        commands::add_dictation_commands(table);
        for (int i = 0; i < 5; ++i)
            listings.push_back(call("sherpa_onnx_asr_fetch_remote_info", {{"modelAlias", "paraformer-zh"}}));
        const auto limit = Clock::now() + std::chrono::seconds(30);
        while (listing_requests() < 5 && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Setup() {
        hub.release_stalls();
        for (auto& l : listings) l.wait_for(std::chrono::seconds(30));
        coordinator->set_app_handle(framework::AppHandle());
    }

    std::size_t listing_requests() const {
        std::size_t n = 0;
        for (const auto& r : hub.requests()) n += r.target == std::string("/api/models/") + kRepo + "/tree/main";
        return n;
    }
    std::future<Answer> call(const std::string& name, nlohmann::json args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        table.dispatch(framework::Invoke{name, std::move(args), "main", app.state(),
                                         framework::Responder([promise](bool ok, std::string text) {
                                             promise->set_value({ok, std::move(text)});
                                         })});
        return future;
    }
    bool listings_hang() const {
        for (const auto& l : listings)
            if (l.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
        return true;
    }
};

Setup& setup() {
    static Setup* s = new Setup();  // kept to the end of the run: the listings hang throughout
    return *s;
}

void answer_while_listings_hang(benchmark::State& state, const char* command) {
    Setup& s = setup();
    if (s.listing_requests() < 5) {
        state.SkipWithError("the listings did not reach the hub");
        return;
    }
    double most = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto answer = s.call(command, nlohmann::json::object());
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            state.SkipWithError("no answer within 20 s");
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.SetIterationTime(ms / 1000.0);
        most = std::max(most, ms);
    }
    if (!s.listings_hang()) state.SkipWithError("a listing ended during the run");
    state.counters["max_ms"] = most;
}

void BM_StatusWhileListingsHang(benchmark::State& state) {
    answer_while_listings_hang(state, "sherpa_onnx_asr_status");
}
void BM_MicrophonesWhileListingsHang(benchmark::State& state) {
    answer_while_listings_hang(state, "list_microphone_devices");
}
void BM_StartDictationWhileListingsHang(benchmark::State& state) {
    answer_while_listings_hang(state, "start_dictation");
}

BENCHMARK(BM_StatusWhileListingsHang)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MicrophonesWhileListingsHang)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartDictationWhileListingsHang)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
