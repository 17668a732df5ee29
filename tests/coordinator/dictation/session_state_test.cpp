#include "coordinator/dictation/begin.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "core/uuid.hpp"
#include "support/session_slots.hpp"
#include "support/coordinator_fixture.hpp"

namespace qm::coord::testing {
namespace {

TEST(SessionRecordTest, BeginTransitionOnlyFromIdle) {
    ManualClock clock;
    DictationSessionState s;
    s.cancel_requested = true;
    s.pending_stop = true;
    s.operating = true;
    clock.advance(5s);
    auto first = begin_dictation_session_state(s, clock.steady_now(), InsertionTarget{platform::NativeWindow(42)},
                                               std::string("记事本"));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(is_uuid_text(*first));
    EXPECT_EQ(first->at(14), '4');  // version 4
    EXPECT_NE(std::string_view("89ab").find(first->at(19)), std::string_view::npos);  // variant bits
    EXPECT_EQ(s.session_id, *first);
    EXPECT_EQ(s.phase, DictationPhase::Starting);
    EXPECT_EQ(s.started_at, clock.steady_now());
    EXPECT_FALSE(s.cancel_requested);
    EXPECT_FALSE(s.pending_stop);
    EXPECT_FALSE(s.operating);
    EXPECT_EQ(s.insertion_target.window, std::optional<platform::NativeWindow>(42));
    EXPECT_EQ(s.front_window_title, std::optional<std::string>("记事本"));

    // While a session runs, in any phase, a begin changes nothing.
    for (DictationPhase phase : {DictationPhase::Starting, DictationPhase::Listening, DictationPhase::Processing,
                                 DictationPhase::Inserting}) {
        s.phase = phase;
        s.pending_stop = true;
        const DictationSessionState before = s;
        clock.advance(1s);
        EXPECT_EQ(begin_dictation_session_state(s, clock.steady_now(), {}, std::nullopt), std::nullopt);
        EXPECT_EQ(s.session_id, before.session_id);
        EXPECT_EQ(s.phase, phase);
        EXPECT_EQ(s.started_at, before.started_at);
        EXPECT_TRUE(s.pending_stop);
        EXPECT_EQ(s.front_window_title, before.front_window_title);
    }

    // The ended session's identifier and cancel flag stay until the next begin replaces them.
    s.phase = DictationPhase::Idle;
    s.cancel_requested = true;
    EXPECT_EQ(s.session_id, *first);
    auto second = begin_dictation_session_state(s, clock.steady_now(), {}, std::nullopt);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);
    EXPECT_FALSE(s.cancel_requested);
    EXPECT_FALSE(s.insertion_target.captured());
    EXPECT_EQ(s.front_window_title, std::nullopt);
}

TEST(SessionRecordTest, StartCheckAnswers) {
    DictationSessionState s;
    s.session_id = "11111111-1111-4111-8111-111111111111";
    struct Case {
        DictationPhase phase;
        bool cancel;
        std::string asked;
        SessionStartCheck expected;
    };
    const std::string mine = s.session_id;
    const std::string other = "22222222-2222-4222-8222-222222222222";
    const Case cases[] = {
        {DictationPhase::Starting, false, mine, SessionStartCheck::Proceed},
        {DictationPhase::Starting, true, mine, SessionStartCheck::Aborted},
        {DictationPhase::Listening, false, mine, SessionStartCheck::Aborted},
        {DictationPhase::Idle, false, mine, SessionStartCheck::Aborted},
        {DictationPhase::Starting, false, other, SessionStartCheck::Stale},
        {DictationPhase::Idle, true, other, SessionStartCheck::Stale},
    };
    for (const auto& c : cases) {
        s.phase = c.phase;
        s.cancel_requested = c.cancel;
        EXPECT_EQ(session_start_check(s, c.asked), c.expected)
            << dictation_phase_name(c.phase) << " cancel=" << c.cancel << " asked=" << c.asked;
    }
}

TEST(SessionRecordTest, BufferedAudioMilliseconds) {
    asr::AudioBuffer buffer;
    EXPECT_EQ(buffered_audio_ms(buffer), 0u);
    std::vector<std::uint8_t> bytes(31);
    buffer.push(bytes);
    EXPECT_EQ(buffered_audio_ms(buffer), 0u);
    buffer.clear();
    bytes.assign(32000, 0);
    buffer.push(bytes);
    EXPECT_EQ(buffered_audio_ms(buffer), 1000u);
    buffer.push(std::vector<std::uint8_t>(31));
    EXPECT_EQ(buffered_audio_ms(buffer), 1000u);
}

TEST(SessionRecordTest, LevelThrottleLetsThroughOnlyAfterMoreThan32Ms) {
    LevelThrottle throttle;
    Clock::SteadyTime t0{std::chrono::seconds(100)};
    std::vector<int> admitted;
    for (int ms = 0; ms <= 200; ms += 10)
        if (throttle.admit(t0 + std::chrono::milliseconds(ms))) admitted.push_back(ms);
    EXPECT_EQ(admitted, (std::vector<int>{0, 40, 80, 120, 160, 200}));

    // Exactly 32 ms is still too soon; 33 is enough; a clock that went back counts as no time at all.
    LevelThrottle edge;
    EXPECT_TRUE(edge.admit(t0));
    EXPECT_FALSE(edge.admit(t0 + 32ms));
    EXPECT_FALSE(edge.admit(t0 - 500ms));
    EXPECT_TRUE(edge.admit(t0 + 33ms));
}

class SessionSlotsTest : public CoordinatorTest {
protected:
    void SetUp() override {
        CoordinatorTest::SetUp();
        make_coordinator();
    }
    SessionId start_session() {
        return *coord->state.with([&](DictationSessionState& s) {
            return begin_dictation_session_state(s, clock->steady_now(), {}, std::nullopt);
        });
    }
};

TEST_F(SessionSlotsTest, ResetAndSpeechSlotTouchOnlyTheirOwnSession) {
    const SessionId old_session = start_session();
    coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Idle; });
    const SessionId newer = start_session();

    reset_phase_if_current(*coord, old_session);
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Starting);
    EXPECT_EQ(session_start_aborted(*coord, old_session), SessionStartCheck::Stale);
    EXPECT_EQ(session_start_aborted(*coord, newer), SessionStartCheck::Proceed);

    // The older session's late store closes its own recognizer and leaves the newer session's entry alone.
    auto newer_client = std::make_shared<ScriptedStreamingClient>();
    EXPECT_TRUE(store_asr_session_if_current(*coord, newer, VolcengineProvider{newer_client}));
    auto late_client = std::make_shared<ScriptedStreamingClient>();
    EXPECT_FALSE(store_asr_session_if_current(*coord, old_session, VolcengineProvider{late_client}));
    EXPECT_EQ(late_client->closes.load(), 1);
    EXPECT_EQ(take_asr_session(*coord, old_session), std::nullopt);
    auto taken = take_asr_session(*coord, newer);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(std::get<VolcengineProvider>(*taken).client, newer_client);
    EXPECT_EQ(newer_client->closes.load(), 0);

    // The same for the recorder: the late one is stopped, the newer one keeps running in its slot.
    auto newer_recorder = std::make_shared<FakeRecorder>();
    EXPECT_TRUE(store_session_recorder_if_current(*coord, newer, newer_recorder));
    auto late_recorder = std::make_shared<FakeRecorder>();
    EXPECT_FALSE(store_session_recorder_if_current(*coord, old_session, late_recorder));
    EXPECT_EQ(late_recorder->stops.load(), 1);
    EXPECT_EQ(newer_recorder->stops.load(), 0);
    EXPECT_EQ(coord->session_recorder.session(), newer);
}

TEST_F(SessionSlotsTest, DisplacedRecorderReleasesItsMuteHolder) {
    change_prefs([](prefs::Preferences& p) { p.muteDuringRecording = true; });
    const SessionId first = start_session();
    acquire_output_mute(*coord, "dictation");
    auto abandoned = std::make_shared<FakeRecorder>();
    EXPECT_TRUE(store_session_recorder_if_current(*coord, first, abandoned));
    coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Idle; });
    const SessionId second = start_session();
    acquire_output_mute(*coord, "dictation");
    EXPECT_EQ(coord->output_mute.copy().holders(), 2u);
    EXPECT_TRUE(store_session_recorder_if_current(*coord, second, std::make_shared<FakeRecorder>()));
    EXPECT_EQ(abandoned->stops.load(), 1);
    EXPECT_TRUE(eventually([&] { return coord->output_mute.copy().holders() == 1u; }));
    stop_session_recorder(*coord, second);
    EXPECT_TRUE(eventually([&] { return coord->output_mute.copy().holders() == 0u; }));
    EXPECT_FALSE(speakers->muted());
}

TEST(CloseAsrSessionTest, LocalAndBatchSessionsAreEndedByKind) {
    FoundryLocalProvider foundry;
    foundry.provider.audio->push(std::vector<std::uint8_t>(64));
    // A copy of the record (held by a running transcription) sees the stop.
    const FoundryProvider running = foundry.provider;
    OpenedAsrProvider f = foundry;
    close_asr_session(f);
    EXPECT_TRUE(running.stop.stop_requested());
    EXPECT_EQ(running.audio->size(), 0u);

    auto local = std::make_shared<ScriptedLocalSession>();
    OpenedAsrProvider sherpa = SherpaLocalProvider{local};
    close_asr_session(sherpa);
    EXPECT_EQ(local->stops.load(), 1);

    MimoProvider mimo;
    mimo.audio->push(std::vector<std::uint8_t>(10));
    OpenedAsrProvider m = mimo;
    close_asr_session(m);
    EXPECT_EQ(mimo.audio->size(), 0u);
}

// The level display end to end: the capsule hears the first level and then one per more than 32 ms, its elapsed
// time counts from the begin, and nothing once the dictation has moved on.
using LevelDisplayTest = WithRunningApp<>;

TEST_F(LevelDisplayTest, ThrottledLevelsWhileStartingOrListeningOnly) {
    coord->state.with([&](DictationSessionState& s) {
        (void)begin_dictation_session_state(s, clock->steady_now(), {}, std::nullopt);
    });
    clock->advance(500ms);  // the recorder starts half a second after the begin
    LevelThrottle throttle;
    for (int i = 0; i < 10; ++i) {
        if (i == 5) coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Listening; });
        emit_recording_level(*coord, throttle, 0.25f);
        clock->advance(10ms);
    }
    coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Processing; });
    clock->advance(100ms);
    emit_recording_level(*coord, throttle, 0.5f);
    EXPECT_EQ(app->payloads_to("capsule", true),
              (std::vector<std::string>{
                  R"({"state":"recording","level":0.25,"elapsedMs":500,"message":null,"insertedChars":null,"translation":false,"operating":false})",
                  R"({"state":"recording","level":0.25,"elapsedMs":540,"message":null,"insertedChars":null,"translation":false,"operating":false})",
                  R"({"state":"recording","level":0.25,"elapsedMs":580,"message":null,"insertedChars":null,"translation":false,"operating":false})",
              }));
}

}  // namespace
}  // namespace qm::coord::testing
