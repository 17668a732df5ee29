// Cancelling a dictation in each phase, two cancels in a row, the cooldown a cancel leaves for the next press, the
// QA recorder's stop and the watch that hands a dictation cancel on to a coding-agent run.
#include <future>

#include "coordinator/dictation/dictation.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "support/session_slots.hpp"
#include "support/clock_driver.hpp"
#include "support/coordinator_fixture.hpp"

namespace qm::coord::testing {
namespace {

// The dictation's own lines (the output mute writes its own).
std::vector<std::string> coord_lines(const log::Capture& capture) {
    std::vector<std::string> out;
    for (auto& m : capture.messages())
        if (m.starts_with("[coord]")) out.push_back(m);
    return out;
}

class CancelTest : public CoordinatorTest {
protected:
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    platform::NativeWindow target_window{};

    void SetUp() override {
        CoordinatorTest::SetUp();
        make_coordinator();
        change_prefs([](prefs::Preferences& p) { p.muteDuringRecording = true; });
    }

    // A session "s1" in `phase` with its recorder (muting the speakers) and its speech session in their slots.
    void start_session(DictationPhase phase) {
        coord->state.with([&](DictationSessionState& s) {
            s.phase = phase;
            s.session_id = "s1";
            s.cancel_requested = false;
            s.insertion_target = InsertionTarget{target_window};
        });
        acquire_output_mute(*coord, kOwnerDictation);
        testsupport::place_in_slot(coord->session_recorder, "s1", recorder);
        VolcengineProvider provider;
        provider.client = speech->volcengine;
        testsupport::place_in_slot(coord->speech_session, "s1", provider);
    }
    DictationSessionState state() { return coord->state.copy(); }
};

TEST_F(CancelTest, InEveryPhase) {
    struct Case {
        DictationPhase phase;
        bool acts;             // resources released, capsule cancelled, log line
        bool ends;             // phase Idle, target cleared, cooldown set
        std::string line;
    };
    const Case cases[] = {
        {DictationPhase::Starting, true, true, "[coord] session cancelled (was Starting)"},
        {DictationPhase::Listening, true, true, "[coord] session cancelled (was Listening)"},
        {DictationPhase::Processing, true, false, "[coord] session cancelled (was Processing)"},
        {DictationPhase::Inserting, false, false,
         "[coord] cancel ignored — already in Inserting phase, can't undo paste"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(dictation_phase_name(c.phase)));
        recorder = std::make_shared<FakeRecorder>();
        speech->volcengine = std::make_shared<ScriptedStreamingClient>();
        coord->cooldown_until.set(std::nullopt);
        coord->last_capsule_state.set(std::nullopt);
        start_session(c.phase);
        const int closes_before = speech->volcengine->closes.load();

        log::Capture capture;
        cancel_session(*coord);
        const auto after = state();
        EXPECT_EQ(coord_lines(capture), std::vector<std::string>{c.line});
        EXPECT_EQ(after.cancel_requested, c.acts);
        EXPECT_EQ(recorder->stops.load(), c.acts ? 1 : 0);
        EXPECT_EQ(speech->volcengine->closes.load() - closes_before, c.acts ? 1 : 0);
        EXPECT_EQ(coord->session_recorder.session().has_value(), !c.acts);
        EXPECT_EQ(coord->speech_session.session().has_value(), !c.acts);
        EXPECT_TRUE(eventually([&] { return speakers->muted() == !c.acts; }));
        EXPECT_EQ(coord->last_capsule_state.copy(),
                  c.acts ? std::optional<CapsuleState>(CapsuleState::Cancelled) : std::nullopt);
        EXPECT_EQ(after.phase, c.ends ? DictationPhase::Idle : c.phase);
        EXPECT_EQ(after.insertion_target.captured(), !c.ends);
        EXPECT_EQ(coord->cooldown_until.copy(),
                  c.ends ? std::optional<Clock::SteadyTime>(clock->steady_now() + 600ms) : std::nullopt);

        // Leave a clean slate: the mute holder of a session that kept its recorder.
        if (!c.acts) {
            (void)coord->session_recorder.clear();
            release_output_mute_holder(*coord, kOwnerDictation);
        }
        coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Idle; });
    }
}

TEST_F(CancelTest, IdleDoesNothingAndASecondCancelFindsIdle) {
    log::Capture capture;
    cancel_session(*coord);
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_FALSE(coord->cooldown_until.copy().has_value());
    EXPECT_FALSE(coord->last_capsule_state.copy().has_value());
    EXPECT_FALSE(state().cancel_requested);

    start_session(DictationPhase::Listening);
    cancel_session(*coord);
    cancel_session(*coord);
    EXPECT_EQ(coord_lines(capture), std::vector<std::string>{"[coord] session cancelled (was Listening)"});
    EXPECT_EQ(recorder->stops.load(), 1);
    // The cancel request stays until the next begin.
    EXPECT_TRUE(state().cancel_requested);
    EXPECT_EQ(state().phase, DictationPhase::Idle);
}

TEST_F(CancelTest, ResourcesOfAnotherSessionAreLeftAlone) {
    start_session(DictationPhase::Listening);
    auto newer = std::make_shared<FakeRecorder>();
    testsupport::place_in_slot(coord->session_recorder, "s2", newer);
    cancel_session(*coord);
    EXPECT_EQ(newer->stops.load(), 0);
    ASSERT_TRUE(coord->session_recorder.session().has_value());
    EXPECT_EQ(coord->session_recorder.session(), "s2");
    (void)coord->session_recorder.clear();
}

// A recorder whose stop runs the test's step: what another thread does while cancel is stopping it.
class SteppingRecorder final : public recording::RecorderHandle {
public:
    std::function<void()> during_stop;
    void stop() override {
        if (auto step = std::exchange(during_stop, nullptr)) step();
    }
};

// Cancel read Listening, and a stop took the session to Processing before cancel came to the phase: the running
// end pipeline owns the phase now (it sees the cancel and leaves Processing itself). Resetting it to Idle would let
// a newer session begin under the pipeline, whose ending would then reset that newer session.
TEST_F(CancelTest, ACancelRacingTheStopLeavesThePhaseToTheEndPipeline) {
    start_session(DictationPhase::Listening);
    auto stepping = std::make_shared<SteppingRecorder>();
    stepping->during_stop = [&] {
        coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Processing; });
    };
    testsupport::place_in_slot(coord->session_recorder, "s1", stepping);
    cancel_session(*coord);
    EXPECT_EQ(state().phase, DictationPhase::Processing);
    EXPECT_TRUE(state().cancel_requested);
    const bool began = coord->state.with([&](DictationSessionState& s) {
        return begin_dictation_session_state(s, clock->steady_now(), {}, std::nullopt).has_value();
    });
    EXPECT_FALSE(began);

    // A cancel whose session was replaced meanwhile leaves the newer session's phase alone.
    coord->state.with([](DictationSessionState& s) {
        s.phase = DictationPhase::Listening;
        s.session_id = "s1";
        s.cancel_requested = false;
    });
    stepping->during_stop = [&] {
        coord->state.with([](DictationSessionState& s) {
            s.session_id = "s2";
            s.phase = DictationPhase::Starting;
            s.cancel_requested = false;
        });
    };
    testsupport::place_in_slot(coord->session_recorder, "s1", stepping);
    cancel_session(*coord);
    EXPECT_EQ(state().session_id, "s2");
    EXPECT_EQ(state().phase, DictationPhase::Starting);
}

TEST_F(CancelTest, CapsuleGoesIdleTwoSecondsLater) {
    start_session(DictationPhase::Listening);
    cancel_session(*coord);
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Cancelled);
    advance(1999ms);
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Cancelled);
    advance(1ms);
    EXPECT_TRUE(eventually([&] { return coord->last_capsule_state.copy() == CapsuleState::Idle; }));
}

TEST_F(CancelTest, CooldownAfterCancelShapesTheNextTogglePress) {
    struct Case {
        int after_ms;
        const char* line;  // none: starts without a cooldown line
    };
    const Case cases[] = {
        {100, "[coord] queued-chain activation: 识别中按下，会话收尾后接力开录下一条"},
        {200, "[coord] toggle activation blocked by cooldown (session still winding down)"},
        {650, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after_ms);
        start_session(DictationPhase::Listening);
        cancel_session(*coord);
        clock->advance(std::chrono::milliseconds(c.after_ms));
        log::Capture capture;
        handle_hotkey_pressed(*coord);
        handle_hotkey_released(*coord);
        const bool chained = capture.contains("queued-chain");
        const bool blocked = capture.contains("blocked by cooldown");
        EXPECT_EQ(chained, c.line && std::string_view(c.line).find("queued-chain") != std::string_view::npos);
        EXPECT_EQ(blocked, c.line && std::string_view(c.line).find("blocked") != std::string_view::npos);
        if (c.line) EXPECT_TRUE(capture.contains(c.line));
        // A started begin ends with its failure line (no account in the fixture).
        if (!blocked)
            EXPECT_TRUE(eventually([&] { return capture.contains("[coord] background hotkey begin_session failed"); }));
        EXPECT_TRUE(eventually([&] { return coord->dictation_phase() == DictationPhase::Idle; }));
        clock->advance(1s);
    }
}

TEST_F(CancelTest, StopQaRecorderStopsAndReleasesOnce) {
    acquire_output_mute(*coord, kOwnerQa);
    ASSERT_TRUE(speakers->muted());
    auto qa = std::make_shared<FakeRecorder>();
    coord->qa_recorder.set(qa);
    stop_qa_recorder(*coord);
    stop_qa_recorder(*coord);
    EXPECT_EQ(qa->stops.load(), 1);
    EXPECT_FALSE(coord->qa_recorder.copy());
    EXPECT_TRUE(eventually([&] { return !speakers->muted(); }));
}

// The watch's pause between two looks.
constexpr Clock::Duration kWatchInterval = 120ms;

// Ticks the clock until the watch ends; false when it goes on looking.
bool ends(std::future<void>& watch, ManualClock& clock) {
    return testsupport::drive_clock_until_ready(clock, watch, kWatchInterval);
}

// Whether the watch has looked again since the clock last moved: it sleeps its whole interval anew.
bool looked_again(ManualClock& clock) { return clock.wait_for_sleeper_with(kWatchInterval); }

TEST_F(CancelTest, WatchCancel) {
    // The run already ended: the watch ends at once, without a tick.
    std::stop_source stopped;
    stopped.request_stop();
    watch_cancel(*coord, stopped);

    // Without a cancel the watch keeps looking.
    std::stop_source run_stop;
    auto watch = std::async(std::launch::async, [&] { watch_cancel(*coord, run_stop); });
    // Whatever happens below, the watch ends before the test does.
    struct Stop {
        std::stop_source& run;
        ~Stop() { run.request_stop(); }
    } stop_at_end{run_stop};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(looked_again(*clock));
        EXPECT_EQ(watch.wait_for(0s), std::future_status::timeout);
        clock->advance(kWatchInterval);
    }
    ASSERT_TRUE(looked_again(*clock));
    EXPECT_EQ(watch.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(run_stop.stop_requested());

    // A dictation cancel reaches the run at the next look.
    start_session(DictationPhase::Listening);
    cancel_session(*coord);
    EXPECT_TRUE(ends(watch, *clock));
    EXPECT_TRUE(run_stop.stop_requested());

    // The run stopping on its own ends the watch without waiting for the next look.
    coord->state.with([](DictationSessionState& s) { s.cancel_requested = false; });
    std::stop_source own_stop;
    auto second = std::async(std::launch::async, [&] { watch_cancel(*coord, own_stop); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    own_stop.request_stop();
    EXPECT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(coord->state.with([](const DictationSessionState& s) { return s.cancel_requested; }));

    // The other cancel the caller names (the AI task's) stops the run too.
    std::atomic<bool> elsewhere{false};
    std::stop_source third_stop;
    auto third = std::async(std::launch::async, [&] { watch_cancel(*coord, third_stop, [&] { return elsewhere.load(); }); });
    struct StopThird {
        std::stop_source& run;
        ~StopThird() { run.request_stop(); }
    } stop_third_at_end{third_stop};
    ASSERT_TRUE(looked_again(*clock));
    EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
    elsewhere.store(true);
    EXPECT_TRUE(ends(third, *clock));
    EXPECT_TRUE(third_stop.stop_requested());
}

}  // namespace
}  // namespace qm::coord::testing
