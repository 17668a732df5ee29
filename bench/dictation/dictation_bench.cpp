// Key press to first audio at the recognizer: begin_dictation_session on a Coordinator over private folders (the
// shell's recordings folder with 150 earlier recordings to prune over), the in-process desktop and speakers, a
// signed-in account that answers at once, a recorder that delivers a 10 ms frame as soon as it starts and a
// Volcengine session whose connect answers at once. The time runs from the call to the first push into the
// recognizer's sink (the frame has waited in the pending buffer and is flushed on connection). The dictionary
// holds the seeded medical hot words. Two runs: the machine idle, and beside a CPU-bound load on every core (one
// spinning thread per core at normal priority); the goal is p95 at most 0.1 ms idle and 0.2 ms under the load (the
// start finds the runtime's threads ready and hands its background work to them without waiting on them). After the
// runs one line per run says whether its goal was met or MISSED; with QM_BENCH_SUMMARY set, the lines are also added
// to that file (`make bench` gathers them into its summary).
#include <benchmark/benchmark.h>

#include "support/goal_lines.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/coordinator.hpp"
#include "core/uuid.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "framework/runtime.hpp"
#include "lib/app/app_shell_services.hpp"
#include "logging/logger.hpp"
#include "persistence/credentials/credential_keys.hpp"
#include "persistence/credentials/credential_vault.hpp"
#include "persistence/dictionary/hotword_lists.hpp"
#include "platform/credential_store_memory.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qm;
using SteadyClock = std::chrono::steady_clock;

// Stamps the first audio that reaches the recognizer.
class StampSink final : public recording::AudioSink {
public:
    std::atomic<SteadyClock::rep> first{0};
    void push(std::span<const std::uint8_t>) override {
        SteadyClock::rep none = 0;
        first.compare_exchange_strong(none, SteadyClock::now().time_since_epoch().count());
    }
};

class InstantClient final : public asr::StreamingAsrClient {
public:
    explicit InstantClient(std::shared_ptr<StampSink> sink) : sink_(std::move(sink)) {}
    std::expected<void, asr::AsrError> connect(std::stop_token) override { return {}; }
    std::shared_ptr<recording::AudioSink> sink() override { return sink_; }
    std::expected<void, asr::AsrError> finish() override { return {}; }
    std::expected<asr::FinalTranscript, asr::AsrError> await_final() override {
        return std::unexpected(asr::AsrError::no_final_result());
    }
    void close() override {}

private:
    std::shared_ptr<StampSink> sink_;
};

class InstantBackends final : public asr::SpeechBackends {
public:
    std::shared_ptr<StampSink> sink;
    std::shared_ptr<asr::StreamingAsrClient> volcengine_client_new(const creds::VolcengineAsrConfig&,
                                                                   std::vector<vocab::HotwordEntry>) override {
        return std::make_shared<InstantClient>(sink);
    }
    std::shared_ptr<asr::StreamingAsrClient> bailian_client_new(const creds::BailianAsrConfig&) override {
        return std::make_shared<InstantClient>(sink);
    }
    asr::TranscriptOrError whisper_transcribe(const asr::WhisperCompatibleSettings&, std::stop_token) override {
        return std::unexpected(std::string("unused"));
    }
    asr::TranscriptOrError mimo_transcribe(const creds::MimoAsrConfig&, const asr::AudioBuffer&,
                                           std::stop_token) override {
        return std::unexpected(std::string("unused"));
    }
};

class SignedIn final : public account::AccountServices {
public:
    std::expected<void, std::string> verify_commercial_session(std::string_view) override { return {}; }
    std::expected<void, std::string> meter_text_usage(std::string_view, std::string_view, std::uint64_t,
                                                      std::uint64_t) override {
        return {};
    }
};

// Stopping it closes its error channel, as the recorder's thread does when it ends: the session's error
// monitor then ends too.
class IdleRecorder final : public recording::RecorderHandle {
public:
    explicit IdleRecorder(std::shared_ptr<recording::RecorderErrorChannel> errors) : errors_(std::move(errors)) {}
    void stop() override { errors_->close(); }

private:
    std::shared_ptr<recording::RecorderErrorChannel> errors_;
};

// Each run's p95 against its goal; no figure when the run failed.
struct GoalOfRun {
    const char* run;
    double goal_us;
    bool ran = false;
    std::optional<double> p95_us;
};
GoalOfRun g_goals[] = {{"idle", 100, false, std::nullopt}, {"under load", 200, false, std::nullopt}};

// A line per run that says whether its goal was met.
std::string goal_lines() {
    std::string lines;
    for (const GoalOfRun& goal : g_goals) {
        if (!goal.ran) continue;  // left out by a filter
        char line[200];
        if (goal.p95_us) {
            std::snprintf(line, sizeof line, "dictation_bench %s: p95 %.1f us, goal at most %.0f us: %s\n", goal.run,
                          *goal.p95_us, goal.goal_us, *goal.p95_us <= goal.goal_us ? "met" : "MISSED");
        } else {
            std::snprintf(line, sizeof line, "dictation_bench %s: no figure, goal at most %.0f us: MISSED\n", goal.run,
                          goal.goal_us);
        }
        lines += line;
    }
    return lines;
}

// One busy thread per core for as long as it lives.
class CpuLoad {
public:
    explicit CpuLoad(bool on) {
        if (!on) return;
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i)
            threads_.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
            });
    }
    ~CpuLoad() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void BM_KeyPressToFirstFrameAtRecognizer(benchmark::State& state) {
    testsupport::PrivateProfile profile;

    auto secrets = std::make_shared<platform::MemoryCredentialStore>();
    auto vault = creds::testing::install_credential_vault(secrets);
    {
        auto record = vault->load_credentials_for_update();
        record->active.asr = "volcengine";
        creds::set_credential_field(*record, creds::CredentialKey::VolcengineAppKey, std::string("1234567890"));
        creds::set_credential_field(*record, creds::CredentialKey::VolcengineAccessKey, std::string("ak"));
        (void)vault->write_credentials_vault(*record);
        vault->cache_credentials(*record);
    }

    auto shell = std::make_shared<shell::AppShellServices>();
    if (auto path = shell->recording_path("00000000-0000-4000-8000-000000000000")) {
        for (int i = 0; i < 150; ++i) {
            std::ofstream(path->parent_path() / (uuid_v4() + ".wav")) << "RIFF";
        }
    }

    auto backends = std::make_shared<InstantBackends>();
    auto runtime = std::make_unique<framework::AsyncRuntime>();
    coord::CoordinatorServices s;
    s.runtime = runtime.get();
    s.windows = std::make_shared<platform::StandInDesktop>();
    s.output = std::make_shared<platform::StandInOutputEndpoint>();
    s.clipboard = std::make_shared<platform::StandInClipboard>();
    s.speech = backends;
    s.account = std::make_shared<SignedIn>();
    s.shell = shell;
    s.microphone_consent_denied = [] { return false; };
    // The microphone delivers its first 10 ms frame as soon as capture runs.
    s.start_recorder = [](const std::optional<std::string>&, std::shared_ptr<recording::AudioSink> sink,
                          recording::LevelCallback level, const std::optional<std::filesystem::path>&)
        -> std::expected<coord::StartedRecorder, recording::RecorderError> {
        std::vector<std::uint8_t> frame(320);
        sink->push(frame);
        if (level) level(0.2f);
        auto errors = std::make_shared<recording::RecorderErrorChannel>();
        return coord::StartedRecorder{std::make_shared<IdleRecorder>(errors), errors, true};
    };
    auto c = coord::init_coordinator(nullptr, nullptr, s);
    (void)c->preferences->update([](prefs::Preferences& p) { p.muteDuringRecording = true; });

    std::vector<double> micros;
    CpuLoad load(state.range(0) != 0);
    for (auto _ : state) {
        backends->sink = std::make_shared<StampSink>();
        const auto start = SteadyClock::now();
        auto begun = coord::begin_dictation_session(*c);
        const auto first = backends->sink->first.load();
        if (!begun || first == 0) {
            state.SkipWithError(begun ? "no audio reached the recognizer" : begun.error().c_str());
            break;
        }
        const double us =
            std::chrono::duration<double, std::micro>(SteadyClock::duration(first) - start.time_since_epoch()).count();
        micros.push_back(us);
        state.SetIterationTime(us / 1e6);

        state.PauseTiming();
        const coord::SessionId session = c->state.with([](coord::DictationSessionState& st) {
            st.phase = coord::DictationPhase::Idle;
            return st.session_id;
        });
        coord::stop_session_recorder(*c, session);
        state.ResumeTiming();
    }
    GoalOfRun& goal = g_goals[state.range(0) != 0 ? 1 : 0];
    goal.ran = true;
    if (!micros.empty() && !state.error_occurred()) {
        std::sort(micros.begin(), micros.end());
        const double p95 = micros[std::min(micros.size() - 1, micros.size() * 95 / 100)];
        goal.p95_us = p95;
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p95_us"] = p95;
        state.counters["goal_us"] = goal.goal_us;
        state.counters["goal_met"] = p95 <= goal.goal_us ? 1 : 0;
        state.counters["hotwords"] = static_cast<double>(vocab::enabled_hotword_phrases(*c->dictionary).size());
    }
    c.reset();
    runtime.reset();
}
BENCHMARK(BM_KeyPressToFirstFrameAtRecognizer)
    ->ArgName("cpu_load")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return qm::bench::run_benchmarks_with_goals(argc, argv, goal_lines); }
