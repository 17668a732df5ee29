// From the key release that ends a dictation to its text typed into the focused window: 200 dictations through the
// whole end pipeline (final recognition, text stage with a polish, insertion by Unicode typing, history entry,
// capsule), with a speech session that has its final ready, a polish that answers at once and the in-process
// keyboard. Reports p50 and p95 in microseconds of the time to the last keystroke of the text (the text inserted)
// and, apart, of the whole pipeline (which goes on to count dictionary hits and save the history entry).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>

#include "coordinator/dictation/dictation.hpp"
#include "framework/runtime.hpp"
#include "insertion/insertion_services.hpp"
#include "platform/key_injection.hpp"
#include "support/session_slots.hpp"
#include "support/coordinator_fixture.hpp"
#include "support/scripted_polish.hpp"
#include "support/temp_dir.hpp"

using namespace qm;
using namespace qm::coord;

namespace {

void BM_KeyReleaseToInserted(benchmark::State& state) {
    testsupport::PrivateProfile profile;

    auto runtime = std::make_unique<framework::AsyncRuntime>();
    auto desktop = std::make_shared<platform::StandInDesktop>();
    auto clipboard = std::make_shared<platform::StandInClipboard>();
    auto keys = std::make_shared<platform::RecordingKeyInjector>();
    auto speech = std::make_shared<qm::coord::testing::ScriptedBackends>();
    speech->volcengine->final_result = asr::FinalTranscript{"spoken text", 1200};

    insertion::InsertionFacilities facilities;
    facilities.clipboard = clipboard;
    facilities.keys = keys;
    facilities.windows = desktop;
    CoordinatorServices s;
    s.clock = system_clock();
    s.runtime = runtime.get();
    s.windows = desktop;
    s.output = std::make_shared<platform::StandInOutputEndpoint>();
    s.clipboard = clipboard;
    s.shell_opener = std::make_shared<platform::RecordingShellOpener>();
    s.speech = speech;
    s.local_engines = speech;
    s.insertion = std::make_shared<insertion::DesktopInsertionServices>(facilities);
    s.polish = std::make_shared<testsupport::ScriptedPolish>();
    auto coord = init_coordinator(nullptr, nullptr, s);
    (void)coord->preferences->update([](prefs::Preferences& p) {
        p.streamingInsert = false;
        p.windowsInsertionMode = prefs::WindowsInsertionMode::SendInput;
    });
    const platform::NativeWindow editor = desktop->add_window({u"Editor", 4242, 4243, 0, true});
    desktop->set_foreground(editor);

    // The moment the last keystroke reached the focused window.
    std::mutex typed_mutex;
    std::chrono::steady_clock::time_point last_key;
    keys->set_listener([&](const platform::KeyInput&) {
        std::lock_guard lock(typed_mutex);
        last_key = std::chrono::steady_clock::now();
    });

    std::vector<double> micros;
    std::vector<double> whole;
    int n = 0;
    for (auto _ : state) {
        const SessionId session = "6f1c2a3b-4d5e-4f60-8a9b-" + std::to_string(100000000000LL + n++);
        coord->state.with([&](DictationSessionState& st) {
            st.phase = DictationPhase::Listening;
            st.session_id = session;
            st.cancel_requested = false;
            st.started_at = std::chrono::steady_clock::now();
            st.insertion_target.window = editor;
        });
        testsupport::place_in_slot(coord->speech_session, session, VolcengineProvider{speech->volcengine});
        keys->clear();

        const auto start = std::chrono::steady_clock::now();
        auto done = end_dictation_session(*coord);
        const auto took = std::chrono::steady_clock::now() - start;
        if (!done || keys->events().empty()) {
            state.SkipWithError("the dictation did not insert its text");
            break;
        }
        std::lock_guard lock(typed_mutex);
        micros.push_back(std::chrono::duration<double, std::micro>(last_key - start).count());
        whole.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    auto percentile = [](std::vector<double>& v, std::size_t p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, v.size() * p / 100)];
    };
    if (!micros.empty()) {
        state.counters["inserted_p50_us"] = percentile(micros, 50);
        state.counters["inserted_p95_us"] = percentile(micros, 95);
        state.counters["pipeline_p50_us"] = percentile(whole, 50);
        state.counters["pipeline_p95_us"] = percentile(whole, 95);
    }
    coord.reset();
    runtime.reset();
}

}  // namespace

BENCHMARK(BM_KeyReleaseToInserted)->Unit(benchmark::kMicrosecond)->Iterations(200);
