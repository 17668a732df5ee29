#include "coordinator/capsule_state.hpp"
#include "coordinator/dictation/begin.hpp"
#include "coordinator/dictation/live_insert.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "support/session_slots.hpp"
#include "support/coordinator_fixture.hpp"

namespace qm::coord::testing {
namespace {

class OutputMuteTest : public CoordinatorTest {
protected:
    void SetUp() override {
        CoordinatorTest::SetUp();
        make_coordinator();
        change_prefs([](prefs::Preferences& p) { p.muteDuringRecording = true; });
    }
    std::uint32_t holders() { return coord->output_mute.copy().holders(); }
};

TEST_F(OutputMuteTest, OverlappingDictationAndQaMuteOnceAndRestoreOnce) {
    log::Capture capture;
    acquire_output_mute(*coord, kOwnerDictation);
    acquire_output_mute(*coord, kOwnerQa);
    EXPECT_TRUE(speakers->muted());
    EXPECT_EQ(holders(), 2u);
    release_output_mute_holder(*coord, kOwnerDictation);
    EXPECT_TRUE(speakers->muted());
    release_output_mute_holder(*coord, kOwnerQa);
    EXPECT_FALSE(speakers->muted());
    EXPECT_EQ(speakers->set_calls(), (std::vector<bool>{true, false}));
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                      "[audio-mute] system output muted for recording",
                                      "[audio-mute] acquired by dictation; holders=1",
                                      "[audio-mute] acquired by qa; holders=2",
                                      "[audio-mute] released by dictation; holders=1",
                                      "[audio-mute] released by qa; holders=0",
                                      "[audio-mute] system output mute restored after recording",
                                  }));
    // An unmatched release does nothing.
    release_output_mute_holder(*coord, kOwnerQa);
    EXPECT_EQ(holders(), 0u);
    EXPECT_EQ(speakers->set_calls().size(), 2u);
}

// A release takes only a holder its owner took: an owner that took nothing (a phone's dictation, a mute that was
// off when it started) takes nobody's, and the speakers come back with the last holder's release.
TEST_F(OutputMuteTest, AReleaseTakesOnlyAHolderItsOwnerTook) {
    struct Step {
        bool acquire;
        std::string_view owner;
        bool muted_after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"the question holds, a dictation that took nothing ends",
         {{true, kOwnerQa, true}, {false, kOwnerDictation, true}, {false, kOwnerQa, false}}},
        {"the dictation holds, a question that took nothing ends",
         {{true, kOwnerDictation, true}, {false, kOwnerQa, true}, {false, kOwnerDictation, false}}},
        {"two dictations (one displaced) and a question",
         {{true, kOwnerDictation, true}, {true, kOwnerDictation, true}, {true, kOwnerQa, true},
          {false, kOwnerDictation, true}, {false, kOwnerDictation, true}, {false, kOwnerDictation, true},
          {false, kOwnerQa, false}, {false, kOwnerQa, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t sets_before = speakers->set_calls().size();
        for (const Step& step : c.steps) {
            if (step.acquire)
                acquire_output_mute(*coord, step.owner);
            else
                release_output_mute_holder(*coord, step.owner);
            EXPECT_EQ(speakers->muted(), step.muted_after) << (step.acquire ? "acquire " : "release ") << step.owner;
        }
        EXPECT_EQ(holders(), 0u);
        // Muted once, given back once.
        const auto sets = speakers->set_calls();
        EXPECT_EQ(std::vector<bool>(sets.begin() + static_cast<long>(sets_before), sets.end()),
                  (std::vector<bool>{true, false}));
    }
}

TEST_F(OutputMuteTest, SpeakersAlreadyMutedStayMuted) {
    speakers->set_muted_by_user(true);
    acquire_output_mute(*coord, kOwnerDictation);
    EXPECT_EQ(coord->output_mute.copy().saved, std::optional<bool>(true));
    EXPECT_TRUE(speakers->set_calls().empty());
    release_output_mute_holder(*coord, kOwnerDictation);
    EXPECT_TRUE(speakers->muted());
    for (bool call : speakers->set_calls()) EXPECT_TRUE(call);
}

TEST_F(OutputMuteTest, SettingOffCountsNothing) {
    change_prefs([](prefs::Preferences& p) { p.muteDuringRecording = false; });
    acquire_output_mute(*coord, kOwnerDictation);
    EXPECT_EQ(holders(), 0u);
    release_output_mute_holder(*coord, kOwnerDictation);
    EXPECT_TRUE(speakers->set_calls().empty());
    EXPECT_FALSE(speakers->muted());
}

TEST_F(OutputMuteTest, FailedFirstMuteCountsNoHolderAndIsRetried) {
    log::Capture capture;
    speakers->inject_failure("set", "endpoint gone");
    acquire_output_mute(*coord, kOwnerDictation);
    EXPECT_EQ(holders(), 0u);
    EXPECT_TRUE(capture.contains("[audio-mute] failed to mute output for dictation: endpoint gone"));
    acquire_output_mute(*coord, kOwnerQa);
    EXPECT_EQ(holders(), 1u);
    EXPECT_TRUE(speakers->muted());
    // A failed restore is logged; the saved state is gone either way.
    speakers->inject_failure("set", "restore refused");
    release_output_mute_holder(*coord, kOwnerQa);
    EXPECT_TRUE(capture.contains("[audio-mute] restore endpoint mute failed: restore refused"));
    EXPECT_FALSE(coord->output_mute.copy().saved.has_value());
}

// No sound server: each recording tries again, the failure is logged once while none answers, and a server that
// appears is used at the next recording.
TEST_F(OutputMuteTest, NoSoundServerIsTriedAtEachRecordingAndLoggedOnce) {
    log::Capture capture;
    const std::string unreachable = "create audio device enumerator failed: Connection refused";
    speakers->inject_failure("read", unreachable, 2);
    for (int i = 0; i < 2; ++i) {
        acquire_output_mute(*coord, kOwnerDictation);
        EXPECT_EQ(holders(), 0u);
    }
    const auto lines = [&] {
        auto m = capture.messages();
        return std::ranges::count(m, "[audio-mute] failed to mute output for dictation: " + unreachable);
    };
    EXPECT_EQ(lines(), 1);
    acquire_output_mute(*coord, kOwnerDictation);  // the server is back
    EXPECT_TRUE(speakers->muted());
    release_output_mute_holder(*coord, kOwnerDictation);
    speakers->inject_failure("read", unreachable);
    acquire_output_mute(*coord, kOwnerDictation);  // gone again: said again, once
    EXPECT_EQ(lines(), 2);
}

// A task the runtime runs asynchronously hands the endpoint work to the blocking pool by itself: its thread is
// never the one that talks to the endpoint.
TEST_F(OutputMuteTest, RuntimeTasksMarkThemselvesAndUseTheBlockingPool) {
    std::promise<bool> marked;
    runtime->spawn([&] {
        marked.set_value(AsyncTaskScope::active());
        acquire_output_mute(*coord, kOwnerDictation);
    });
    EXPECT_TRUE(marked.get_future().get());
    EXPECT_TRUE(eventually([&] { return speakers->muted(); }));
    EXPECT_FALSE(AsyncTaskScope::active());
}

TEST_F(OutputMuteTest, AsyncTasksUseTheBlockingPool) {
    {
        AsyncTaskScope scope;
        acquire_output_mute(*coord, kOwnerDictation);
    }
    EXPECT_TRUE(speakers->muted());
    {
        AsyncTaskScope scope;
        release_recording_resources(*coord, kOwnerDictation);
    }
    EXPECT_TRUE(eventually([&] { return holders() == 0 && !speakers->muted(); }));
}

class RecorderSlotTest : public CoordinatorTest {
protected:
    void SetUp() override {
        CoordinatorTest::SetUp();
        make_coordinator();
    }
};

TEST_F(RecorderSlotTest, DisplacedRecorderIsStopped) {
    auto first = std::make_shared<FakeRecorder>();
    auto second = std::make_shared<FakeRecorder>();
    coord->state.with([](DictationSessionState& s) { s.session_id = "session-1"; });
    ASSERT_TRUE(store_session_recorder_if_current(*coord, "session-1", first));
    coord->state.with([](DictationSessionState& s) { s.session_id = "session-2"; });
    ASSERT_TRUE(store_session_recorder_if_current(*coord, "session-2", second));
    EXPECT_EQ(first->stops.load(), 1);
    EXPECT_EQ(second->stops.load(), 0);
    EXPECT_EQ(coord->session_recorder.session(), "session-2");
}

TEST_F(RecorderSlotTest, StopSessionRecorderLeavesOtherSessionsRunning) {
    change_prefs([](prefs::Preferences& p) { p.muteDuringRecording = true; });
    acquire_output_mute(*coord, kOwnerDictation);
    auto recorder = std::make_shared<FakeRecorder>();
    auto session = std::make_shared<ScriptedStreamingClient>();
    testsupport::place_in_slot(coord->session_recorder, "current", recorder);
    testsupport::place_in_slot(coord->speech_session, "current", VolcengineProvider{session, {}});

    stop_session_recorder(*coord, "older");
    EXPECT_EQ(recorder->stops.load(), 0);
    EXPECT_EQ(session->closes.load(), 0);
    EXPECT_TRUE(speakers->muted());

    stop_session_recorder(*coord, "current");
    EXPECT_EQ(recorder->stops.load(), 1);
    EXPECT_EQ(session->closes.load(), 1);
    EXPECT_FALSE(coord->session_recorder.session().has_value());
    EXPECT_FALSE(speakers->muted());
}

TEST_F(RecorderSlotTest, StopWhileConnectingOnlyForAQueuedStopWhileStarting) {
    auto recorder = std::make_shared<FakeRecorder>();
    testsupport::place_in_slot(coord->session_recorder, "s1", recorder);
    struct Case {
        DictationPhase phase;
        bool pending;
        bool stops;
    };
    for (Case c : {Case{DictationPhase::Listening, true, false}, Case{DictationPhase::Starting, false, false},
                   Case{DictationPhase::Starting, true, true}}) {
        coord->state.with([&](DictationSessionState& s) {
            s.phase = c.phase;
            s.pending_stop = c.pending;
            s.session_id = "s1";
            s.started_at = clock->steady_now();
        });
        clock->advance(1500ms);
        log::Capture capture;
        stop_recorder_while_connecting(*coord);
        EXPECT_EQ(recorder->stops.load(), c.stops ? 1 : 0);
        EXPECT_EQ(capture.contains("[coord] stopped recorder while ASR is still connecting"), c.stops);
    }
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Transcribing);
}

TEST_F(RecorderSlotTest, LiveInsertReplacementReleasesThePreviousSendingEnd) {
    auto first = std::make_shared<polish::DeltaChannel>();
    auto second = std::make_shared<polish::DeltaChannel>();
    std::promise<TyperOutcome> typer;
    coord->state.with([](DictationSessionState& s) { s.session_id = "s1"; });
    ASSERT_TRUE(store_live_insert_if_current(
        *coord, "s1", LiveInsertHandle{polish::DeltaSender(first), typer.get_future(), nullptr}));
    EXPECT_FALSE(first->closed());
    coord->state.with([](DictationSessionState& s) { s.session_id = "s2"; });
    ASSERT_TRUE(store_live_insert_if_current(*coord, "s2", LiveInsertHandle{polish::DeltaSender(second), {}, nullptr}));
    EXPECT_TRUE(first->closed());  // the earlier session's typer sees the end of its text
    EXPECT_FALSE(second->closed());
    typer.set_value({"已输入", std::nullopt});  // nobody waits for the earlier typer any more
    EXPECT_EQ(coord->live_insert.session(), "s2");

    // A start-up that is no longer current stores nothing and gives up its own sending end.
    auto late = std::make_shared<polish::DeltaChannel>();
    EXPECT_FALSE(store_live_insert_if_current(*coord, "s1", LiveInsertHandle{polish::DeltaSender(late), {}, nullptr}));
    EXPECT_TRUE(late->closed());
    EXPECT_FALSE(second->closed());
    EXPECT_EQ(coord->live_insert.session(), "s2");
}

TEST_F(RecorderSlotTest, PreferredMicrophoneIsTrimmed) {
    EXPECT_EQ(preferred_microphone(*coord), std::nullopt);
    change_prefs([](prefs::Preferences& p) { p.microphoneDeviceName = "  \t "; });
    EXPECT_EQ(preferred_microphone(*coord), std::nullopt);
    change_prefs([](prefs::Preferences& p) { p.microphoneDeviceName = "  USB 麦克风 \n"; });
    EXPECT_EQ(preferred_microphone(*coord), std::optional<std::string>("USB 麦克风"));
}

}  // namespace
}  // namespace qm::coord::testing
