#include <cmath>
#include <limits>

#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "coordinator/capsule_state.hpp"
#include "support/coordinator_fixture.hpp"

namespace qm::coord::testing {
namespace {

struct PayloadCase {
    const char* name;
    CapsulePayload payload;
    const char* expected;
};

TEST(CapsulePayloadTest, SerializesByteExact) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const PayloadCase cases[] = {
        {"half",
         {CapsuleState::Recording, 0.5f, 1234, std::nullopt, std::nullopt, false, false},
         R"({"state":"recording","level":0.5,"elapsedMs":1234,"message":null,"insertedChars":null,"translation":false,"operating":false})"},
        {"zero level",
         {CapsuleState::Idle, 0.0f, 0, std::nullopt, std::nullopt, false, false},
         R"({"state":"idle","level":0.0,"elapsedMs":0,"message":null,"insertedChars":null,"translation":false,"operating":false})"},
        {"shortest float32 form",
         {CapsuleState::Recording, 0.1f, 7, std::nullopt, std::nullopt, true, true},
         R"({"state":"recording","level":0.1,"elapsedMs":7,"message":null,"insertedChars":null,"translation":true,"operating":true})"},
        {"nan",
         {CapsuleState::Recording, nan, 1, std::nullopt, std::nullopt, false, false},
         R"({"state":"recording","level":null,"elapsedMs":1,"message":null,"insertedChars":null,"translation":false,"operating":false})"},
        {"infinity",
         {CapsuleState::Recording, -inf, 1, std::nullopt, std::nullopt, false, false},
         R"({"state":"recording","level":null,"elapsedMs":1,"message":null,"insertedChars":null,"translation":false,"operating":false})"},
        {"done with text",
         {CapsuleState::Done, 0.0f, 18446744073709551615ull, std::string("已插入 \"x\"\n"), 42u, false, true},
         R"({"state":"done","level":0.0,"elapsedMs":18446744073709551615,"message":"已插入 \"x\"\n","insertedChars":42,"translation":false,"operating":true})"},
        {"error",
         {CapsuleState::Error, 0.0f, 5, std::string("录音中断: x"), std::nullopt, false, false},
         R"({"state":"error","level":0.0,"elapsedMs":5,"message":"录音中断: x","insertedChars":null,"translation":false,"operating":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_capsule_payload(c.payload), c.expected) << c.name;

    const CapsuleState all[] = {CapsuleState::Idle, CapsuleState::Recording, CapsuleState::Transcribing,
                                CapsuleState::Polishing, CapsuleState::Done, CapsuleState::Cancelled,
                                CapsuleState::Error};
    const char* names[] = {"idle", "recording", "transcribing", "polishing", "done", "cancelled", "error"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(capsule_state_name(all[i]), names[i]);
}

class CapsuleBroadcastTest : public WithRunningApp<> {
protected:
    // Advances the clock and waits until `expected` deliveries have been seen (or the wait runs out).
    std::size_t settle(std::chrono::milliseconds step, std::size_t expected) {
        advance(step);
        eventually([&] { return app->event_count() >= expected; }, 30s);
        return app->event_count();
    }
    // Advances the clock and waits until every job that became due has run.
    void run_due(std::chrono::milliseconds step, std::size_t pending_after) {
        advance(step);
        EXPECT_TRUE(coord->timers().wait_idle());
        EXPECT_EQ(coord->timers().pending(), pending_after);
    }
};

TEST_F(CapsuleBroadcastTest, FirstCallCountsAsChangeAndReachesBothPages) {
    emit_capsule_state(*coord, CapsuleState::Idle, 0.0f, 0, std::nullopt, std::nullopt);
    EXPECT_EQ(coord->capsule_generation.load(), 1u);
    const auto events = app->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "capsule");
    EXPECT_EQ(events[1].first, "main");
    EXPECT_EQ(
        events[0].second,
        R"({"state":"idle","level":0.0,"elapsedMs":0,"message":null,"insertedChars":null,"translation":false,"operating":false})");
    // The show job ran on the main thread.
    app->drain_main_thread();
    EXPECT_TRUE(app->app.get_window("capsule")->is_visible().value());
}

TEST_F(CapsuleBroadcastTest, GenerationRisesOnlyOnChange) {
    log::Capture capture;
    coord->translation.store(true);
    coord->state.with([](DictationSessionState& s) { s.operating = true; });
    emit_capsule_state(*coord, CapsuleState::Recording, 0.25f, 10, std::nullopt, std::nullopt);
    emit_capsule_state(*coord, CapsuleState::Recording, 0.75f, 20, std::nullopt, std::nullopt);
    EXPECT_EQ(coord->capsule_generation.load(), 1u);
    emit_capsule_state(*coord, CapsuleState::Transcribing, 0.0f, 30, std::nullopt, std::nullopt);
    emit_capsule_state(*coord, CapsuleState::Transcribing, 0.0f, 40, std::nullopt, std::nullopt);
    EXPECT_EQ(coord->capsule_generation.load(), 2u);

    const auto events = app->events();
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(
        events[2].second,
        R"({"state":"recording","level":0.75,"elapsedMs":20,"message":null,"insertedChars":null,"translation":true,"operating":true})");
    app->drain_main_thread();
    // Two window jobs were posted (one per change); the first is stale by the time it runs or shows, never both
    // changes twice.
    int shows = 0;
    for (const auto& m : capture.messages())
        if (m.starts_with("[capsule] native show:")) ++shows;
    EXPECT_LE(shows, 2);
    EXPECT_GE(shows, 1);
}

TEST_F(CapsuleBroadcastTest, ReemitsFollowAt120And540Milliseconds) {
    emit_capsule_state(*coord, CapsuleState::Done, 0.0f, 900, std::string("好"), 1u);
    ASSERT_EQ(app->event_count(), 2u);
    run_due(119ms, 2);
    EXPECT_EQ(app->event_count(), 2u);
    EXPECT_EQ(settle(1ms, 4), 4u);
    run_due(419ms, 1);
    EXPECT_EQ(app->event_count(), 4u);
    EXPECT_EQ(settle(1ms, 6), 6u);
    run_due(10s, 0);
    EXPECT_EQ(app->event_count(), 6u);
    const auto events = app->events();
    for (const auto& e : events) EXPECT_EQ(e.second, events[0].second);
    EXPECT_EQ(events[4].first, "capsule");
    EXPECT_EQ(events[5].first, "main");
}

TEST_F(CapsuleBroadcastTest, ReemitOfAnOlderStateIsSkippedOnceANewerOneExists) {
    emit_capsule_state(*coord, CapsuleState::Done, 0.0f, 900, std::string("好"), 1u);
    run_due(60ms, 2);
    emit_capsule_state(*coord, CapsuleState::Recording, 0.5f, 0, std::nullopt, std::nullopt);  // a quick new dictation
    EXPECT_EQ(settle(1s, 8), 8u);
    run_due(0ms, 0);
    const auto events = app->events();
    // done x2 at once, recording x2 at once, recording x2 at +120 ms and x2 at +540 ms; no late "done".
    ASSERT_EQ(events.size(), 8u);
    for (std::size_t i = 2; i < events.size(); ++i)
        EXPECT_NE(events[i].second.find("\"recording\""), std::string::npos) << i;
}

// The same state with a new message (a chat reply's steps): the earlier message is not repeated over the newer.
TEST_F(CapsuleBroadcastTest, ReemitOfAnOlderMessageIsSkippedOnceANewerOneWasSent) {
    emit_capsule_state(*coord, CapsuleState::Polishing, 0.0f, 0, std::string("正在读取剪贴板…"), std::nullopt);
    run_due(60ms, 2);
    emit_capsule_state(*coord, CapsuleState::Polishing, 0.0f, 0, std::string("正在根据复制文字生成回复…"),
                       std::nullopt);
    EXPECT_EQ(settle(1s, 8), 8u);
    run_due(0ms, 0);
    const auto events = app->events();
    ASSERT_EQ(events.size(), 8u);
    for (std::size_t i = 2; i < events.size(); ++i)
        EXPECT_NE(events[i].second.find("正在根据复制文字生成回复…"), std::string::npos) << i;
}

TEST_F(CapsuleBroadcastTest, IdleAfterDelayOnlyWhenNothingRuns) {
    emit_capsule_state(*coord, CapsuleState::Done, 0.0f, 0, std::nullopt, std::nullopt);
    run_due(1s, 0);  // the re-emits

    // A QA voice session is active: nothing.
    coord->qa_state.with([](QaState& q) { q.session_active = true; });
    schedule_capsule_idle(*coord, 2000);
    run_due(2s, 0);
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Done);
    coord->qa_state.with([](QaState& q) { q.session_active = false; });

    // A new dictation is already starting: nothing.
    coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Starting; });
    schedule_capsule_idle(*coord, 2000);
    run_due(2s, 0);
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Done);
    coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Idle; });

    // Idle and no QA session: idle at exactly the delay.
    const auto before = app->event_count();
    schedule_capsule_idle(*coord, 2000);
    run_due(1999ms, 1);
    EXPECT_EQ(app->event_count(), before);
    EXPECT_EQ(settle(1ms, before + 2), before + 2);
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Idle);
    EXPECT_EQ(coord->capsule_generation.load(), 2u);
}

TEST_F(CapsuleBroadcastTest, StaleWindowJobDoesNothing) {
    log::Capture capture;
    // Hold the main thread so that both jobs are queued before either runs.
    std::promise<void> release;
    auto gate = release.get_future().share();
    ASSERT_TRUE(app->app.run_on_main_thread([gate] { gate.wait(); }).has_value());
    emit_capsule_state(*coord, CapsuleState::Recording, 0.1f, 0, std::nullopt, std::nullopt);
    emit_capsule_state(*coord, CapsuleState::Transcribing, 0.0f, 0, std::nullopt, std::nullopt);
    release.set_value();
    app->drain_main_thread();
    std::vector<std::string> shows;
    for (const auto& m : capture.messages())
        if (m.starts_with("[capsule] native show:")) shows.push_back(m);
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_NE(shows[0].find("state=transcribing seq=2"), std::string::npos) << shows[0];
}

TEST_F(CapsuleBroadcastTest, HidePathTouchesOnlyTheProgramsOwnWindow) {
    log::Capture capture;
    // Another program's window carrying the capsule's title.
    platform::StandInDesktop::NativeWindowState foreign;
    foreign.title = u"青禾智语输入法胶囊";
    foreign.process_id = desktop->current_process_id() + 1;
    foreign.thread_id = 77;
    foreign.visible = true;
    const auto foreign_handle = desktop->add_window(foreign, 0x100);
    change_prefs([](prefs::Preferences& p) { p.showCapsule = false; });

    emit_capsule_state(*coord, CapsuleState::Recording, 0.0f, 0, std::nullopt, std::nullopt);
    app->drain_main_thread();
    emit_capsule_state(*coord, CapsuleState::Done, 0.0f, 0, std::nullopt, std::nullopt);
    app->drain_main_thread();

    const auto own = app->app.get_window("capsule")->native_handle()->value;
    for (const auto& op : desktop->operations())
        EXPECT_EQ(op.find(fmt::format("{:#x}", foreign_handle)), std::string::npos) << op;
    EXPECT_TRUE(desktop->window(foreign_handle)->visible);
    const auto ops = desktop->operations();
    EXPECT_NE(std::find(ops.begin(), ops.end(), fmt::format("show {:#x} hide", own)), ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), fmt::format("pos {:#x} notopmost 0x93", own)), ops.end());
    EXPECT_FALSE(app->app.get_window("capsule")->is_visible().value());
    int suppressed = 0;
    for (const auto& m : capture.messages())
        if (m.starts_with("[capsule] suppressed by user toggle")) ++suppressed;
    EXPECT_EQ(suppressed, 1);
}

TEST_F(CapsuleBroadcastTest, NoActivateShowUsesOwnWindowNotALookalike) {
    platform::StandInDesktop::NativeWindowState foreign;
    foreign.title = u"青禾智语输入法胶囊";
    foreign.process_id = desktop->current_process_id() + 1;
    const auto foreign_handle = desktop->add_window(foreign, 0x100);
    auto capsule = *app->app.get_window("capsule");
    app->app.run_on_main_thread_and_wait([&] { EXPECT_TRUE(show_capsule_no_activate(*coord, capsule)); });
    const auto own = capsule.native_handle()->value;
    EXPECT_EQ(desktop->window(foreign_handle)->ex_style, 0u);
    EXPECT_NE(desktop->window(own)->ex_style & platform::kWsExNoActivate, 0u);
    EXPECT_TRUE(desktop->window(own)->topmost);
}

TEST_F(CoordinatorTest, WithoutAppHandleStateIsRecordedButNothingIsSent) {
    make_coordinator();
    emit_capsule_state(*coord, CapsuleState::Recording, 0.5f, 0, std::nullopt, std::nullopt);
    EXPECT_EQ(coord->capsule_generation.load(), 1u);
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Recording);
    EXPECT_EQ(coord->timers().pending(), 0u);
}

}  // namespace
}  // namespace qm::coord::testing
