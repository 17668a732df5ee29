// Two latencies a user feels:
// - the second press of a spoken question to the first answer piece delivered to the QA panel, with a final
//   recognition that is ready and a model that answers at once (so the figure is the program's own time; goal
//   under 50 ms);
// - the cancel of a coding-agent run to the tool and the program it started both gone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <stop_token>
#include <thread>

#include "coding_agent/cli_agent.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/dictation/qa_session.hpp"
#include "support/coordinator_fixture.hpp"
#include "support/fake_agents.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

using namespace qm;
using namespace qm::coord;
using namespace std::chrono_literals;

namespace {

class MeteredAccount final : public account::AccountServices {
public:
    std::expected<void, std::string> verify_commercial_session(std::string_view) override { return {}; }
    std::expected<void, std::string> meter_text_usage(std::string_view, std::string_view, std::uint64_t,
                                                      std::uint64_t) override {
        return {};
    }
    std::expected<void, std::string> meter_asr_usage(std::string_view, double) override { return {}; }
};

// A model that answers at once, in three pieces.
class AnsweringPolish final : public polish::PolishServices {
public:
    std::string build_reply_settings_block(const prefs::Preferences&, std::string_view p) override {
        return std::string(p);
    }
    std::expected<std::string, std::string> polish_with_style_pack(const polish::PolishRequest&) override {
        return std::string();
    }
    polish::PolishOutcome polish_with_timeout(const polish::PolishRequest& r) override {
        return {r.raw_transcript, {}};
    }
    polish::TranslationOutcome polish_and_translate(const polish::PolishRequest& r, std::string_view) override {
        return {r.raw_transcript, {}, {}};
    }
    polish::StreamingPolishOutcome streaming_polish(const std::shared_ptr<polish::DeltaChannel>& d,
                                                    const polish::PolishRequest&,
                                                    const std::function<bool()>&) override {
        d->close();
        return {};
    }
    std::expected<std::string, std::string> stream_qa_answer(const polish::QaAnswerInputs&,
                                                             const std::function<void(std::string_view)>& on_delta,
                                                             std::stop_token) override {
        for (const char* piece : {"北京", "今天", "晴。"}) on_delta(piece);
        return std::string("北京今天晴。");
    }
};

double percentile(std::vector<double> v, std::size_t p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * p / 100)];
}

void BM_SecondPressToFirstAnswerPiece(benchmark::State& state) {
    testsupport::PrivateProfile profile;

    auto runtime = std::make_unique<framework::AsyncRuntime>();
    auto speech = std::make_shared<qm::coord::testing::ScriptedBackends>();
    speech->volcengine->final_result = asr::FinalTranscript{"今天北京天气怎么样", 1800};
    CoordinatorServices s;
    s.clock = system_clock();
    s.runtime = runtime.get();
    s.windows = std::make_shared<platform::StandInDesktop>();
    s.output = std::make_shared<platform::StandInOutputEndpoint>();
    s.clipboard = std::make_shared<platform::StandInClipboard>();
    s.shell_opener = std::make_shared<platform::RecordingShellOpener>();
    s.speech = speech;
    s.local_engines = speech;
    s.account = std::make_shared<MeteredAccount>();
    s.polish = std::make_shared<AnsweringPolish>();
    auto coord = init_coordinator(nullptr, nullptr, s);
    auto app = std::make_unique<qm::coord::testing::CoordinatorApp>();
    coord->set_app_handle(app->app);
    coord->toggle_qa_panel();

    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> first_piece;
    app->app.listen("qa:state", [&](const std::string&, const std::string& payload) {
        if (payload.find("\"answer_delta\"") == std::string::npos) return;
        std::lock_guard lock(mutex);
        if (!first_piece) first_piece = std::chrono::steady_clock::now();
    });

    std::vector<double> micros;
    for (auto _ : state) {
        coord->qa_state.with([](QaState& q) {
            q.phase = QaPhase::Recording;
            q.messages.clear();
        });
        coord->qa_speech_session.set(OpenedAsrProvider{VolcengineProvider{speech->volcengine}});
        {
            std::lock_guard lock(mutex);
            first_piece.reset();
        }
        const auto start = std::chrono::steady_clock::now();
        auto done = finish_qa_session(*coord);
        std::lock_guard lock(mutex);
        if (!done || !first_piece) {
            state.SkipWithError("the question was not answered");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(*first_piece - start).count());
    }
    if (!micros.empty()) {
        state.counters["first_piece_p50_us"] = percentile(micros, 50);
        state.counters["first_piece_p95_us"] = percentile(micros, 95);
    }
    coord->set_app_handle(framework::AppHandle());
    app.reset();
    coord.reset();
    runtime.reset();
}

void BM_CancelToToolGone(benchmark::State& state) {
    platform::ignore_sigpipe_process_wide();
    testsupport::TempDir dir;
    testsupport::ScopedEnv mode("FAKE_MODE", "hang");
    const auto exe = agent::testing::write_script(dir / "fake-claude", agent::testing::kFakeCli);
    std::vector<double> millis;
    for (auto _ : state) {
        std::filesystem::remove(dir / "grandchild.pid");
        std::stop_source stop;
        agent::AgentEventChannel events;
        agent::AgentRunOptions options;
        options.prompt = "x";
        options.timeout_secs = 60;
        std::thread run([&] { (void)agent::run_claude_agent(exe.string(), options, events, stop.get_token()); });
        while (!std::filesystem::exists(dir / "grandchild.pid") ||
               agent::testing::read_file(dir / "grandchild.pid").empty())
            std::this_thread::sleep_for(1ms);
        const pid_t grandchild = std::stoi(agent::testing::read_file(dir / "grandchild.pid"));
        std::this_thread::sleep_for(20ms);
        const auto start = std::chrono::steady_clock::now();
        stop.request_stop();
        while (!testsupport::process_ended(grandchild)) std::this_thread::sleep_for(200us);
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        run.join();
    }
    if (!millis.empty()) {
        state.counters["gone_p50_ms"] = percentile(millis, 50);
        state.counters["gone_p95_ms"] = percentile(millis, 95);
    }
}

}  // namespace

BENCHMARK(BM_SecondPressToFirstAnswerPiece)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_CancelToToolGone)->Unit(benchmark::kMillisecond)->Iterations(20);
