// The dictation hotkey's edges on a manual clock: latch, debounce, cooldown with the queued-chain window, the stop
// queued while starting, hold and double-click modes. A begin started by an edge is seen by its failure line (the
// fixture has no signed-in account, so every begin ends there and the phase is back to Idle).
#include <algorithm>

#include "coordinator/coordinator_hotkeys.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "hotkeys/hotkey_service.hpp"
#include "support/session_slots.hpp"
#include "support/coordinator_fixture.hpp"

namespace qm::coord::testing {
namespace {

constexpr std::string_view kBeginFailed = "[coord] background hotkey begin_session failed";

enum class Edge { Press, Release, None };

struct Step {
    const char* name;
    int advance_ms;
    Edge edge;
    std::optional<DictationPhase> phase;  // set before the edge
    bool arm_cooldown = false;            // a dictation ended `advance_ms` before the edge: cooldown end 600 ms later
    std::vector<std::string> lines;       // log lines the edge writes, each by a fragment, in order
    int begins = 0;                       // begins started by the edge
};

class HotkeyEdgesTest : public CoordinatorTest {
protected:
    void SetUp() override {
        CoordinatorTest::SetUp();
        make_coordinator();
    }

    void set_mode(prefs::HotkeyMode mode) {
        change_prefs([&](prefs::Preferences& p) { p.hotkey.mode = mode; });
    }
    void set_phase(DictationPhase phase, SessionId session = "s1") {
        coord->state.with([&](DictationSessionState& s) {
            s.phase = phase;
            s.session_id = session;
        });
    }
    int begin_count(const log::Capture& capture) const {
        auto m = capture.messages();
        return static_cast<int>(std::ranges::count_if(m, [](const std::string& s) { return s.starts_with(kBeginFailed); }));
    }
    // The edge lines: the coordinator's own lines without the begin's.
    std::vector<std::string> edge_lines(const log::Capture& capture, std::size_t from) const {
        auto m = capture.messages();
        std::vector<std::string> out;
        for (std::size_t i = from; i < m.size(); ++i)
            if (m[i].starts_with("[coord] hotkey") || m[i].starts_with("[coord] queued-chain") ||
                m[i].starts_with("[coord] toggle") || m[i].find("during Starting") != std::string::npos)
                out.push_back(m[i]);
        return out;
    }

    void run(const std::vector<Step>& steps) {
        log::Capture capture;
        int begins = 0;
        for (const auto& step : steps) {
            if (step.phase) set_phase(*step.phase);
            if (step.arm_cooldown) coord->cooldown_until.set(clock->steady_now() + 600ms);
            clock->advance(std::chrono::milliseconds(step.advance_ms));
            const std::size_t from = capture.messages().size();
            if (step.edge == Edge::Press) handle_hotkey_pressed(*coord);
            if (step.edge == Edge::Release) handle_hotkey_released(*coord);
            begins += step.begins;
            // An edge that ended a dictation runs the end pipeline as its own task; the next edge waits for it.
            EXPECT_TRUE(eventually([&] { return !hotkey_edges_waiting(*coord); })) << step.name;
            // Wait for the begins this edge started (and give a stray one the chance to show).
            EXPECT_TRUE(eventually([&] { return begin_count(capture) >= begins; })) << step.name;
            auto lines = edge_lines(capture, from);
            ASSERT_EQ(lines.size(), step.lines.size()) << step.name << ": " << fmt::format("{}", fmt::join(lines, " | "));
            for (std::size_t i = 0; i < lines.size(); ++i)
                EXPECT_NE(lines[i].find(step.lines[i]), std::string::npos) << step.name << ": " << lines[i];
        }
        EXPECT_EQ(begin_count(capture), begins);
    }
};

const std::string kDebounced = "[coord] hotkey pressed edge debounced (< 250 ms since last dispatch)";
const std::string kBypass = "[coord] hotkey stop edge bypassed debounce (< 250 ms since last dispatch)";
const std::string kChain = "[coord] queued-chain activation: 识别中按下，会话收尾后接力开录下一条";
const std::string kBlocked = "[coord] toggle activation blocked by cooldown (session still winding down)";

std::string pressed(std::string_view mode, std::string_view phase) {
    return fmt::format("[coord] hotkey pressed (mode={}, phase={})", mode, phase);
}
std::string released(std::string_view mode, std::string_view phase) {
    return fmt::format("[coord] hotkey released (mode={}, phase={})", mode, phase);
}

TEST_F(HotkeyEdgesTest, ToggleTimeline) {
    const auto I = DictationPhase::Idle;
    const auto S = DictationPhase::Starting;
    const auto L = DictationPhase::Listening;
    const auto P = DictationPhase::Processing;
    const auto N = DictationPhase::Inserting;
    run({
        {"first press starts", 1000, Edge::Press, I, false, {pressed("Toggle", "Idle")}, 1},
        {"key repeat is ignored silently", 30, Edge::Press, I, false, {}, 0},
        {"release in toggle only logs", 10, Edge::Release, I, false, {released("Toggle", "Idle")}, 0},
        {"release without press is silent", 10, Edge::Release, I, false, {}, 0},
        {"second press 100 ms after the first is debounced", 50, Edge::Press, I, false, {kDebounced}, 0},
        {"release", 10, Edge::Release, I, false, {released("Toggle", "Idle")}, 0},
        {"press in Starting after 250 ms queues a stop", 200, Edge::Press, S, false,
         {pressed("Toggle", "Starting"), "[coord] toggle stop edge during Starting — queued"}, 0},
        {"release", 10, Edge::Release, S, false, {released("Toggle", "Starting")}, 0},
        {"stop edge in Listening bypasses the debounce", 90, Edge::Press, L, false,
         {kBypass, pressed("Toggle", "Listening")}, 0},
        {"release", 10, Edge::Release, I, false, {released("Toggle", "Idle")}, 0},
        {"press in Processing does nothing", 300, Edge::Press, P, false, {pressed("Toggle", "Processing")}, 0},
        {"release", 10, Edge::Release, P, false, {released("Toggle", "Processing")}, 0},
        {"a press in Processing moved the last accepted press", 100, Edge::Press, I, false, {kDebounced}, 0},
        {"release", 10, Edge::Release, N, false, {released("Toggle", "Inserting")}, 0},
        {"press in Inserting does nothing", 300, Edge::Press, N, false, {pressed("Toggle", "Inserting")}, 0},
        {"release", 300, Edge::Release, I, false, {released("Toggle", "Idle")}, 0},
        // The end pipeline set the cooldown; a press that waited in the bridge is handled 20 ms later.
        {"queued press 20 ms after the end chains", 20, Edge::Press, I, true, {pressed("Toggle", "Idle"), kChain}, 1},
        {"release", 300, Edge::Release, I, false, {released("Toggle", "Idle")}, 0},
        {"press 200 ms after the end is blocked", 200, Edge::Press, I, true,
         {pressed("Toggle", "Idle"), kBlocked}, 0},
        {"release", 10, Edge::Release, I, false, {released("Toggle", "Idle")}, 0},
        {"press 650 ms after the end starts", 650, Edge::Press, I, true, {pressed("Toggle", "Idle")}, 1},
        {"release", 10, Edge::Release, I, false, {released("Toggle", "Idle")}, 0},
        {"press exactly at the cooldown end starts", 600, Edge::Press, I, true, {pressed("Toggle", "Idle")}, 1},
        {"release", 300, Edge::Release, I, false, {released("Toggle", "Idle")}, 0},
        {"119 ms after the end is still a chain", 119, Edge::Press, I, true, {pressed("Toggle", "Idle"), kChain}, 1},
        {"release", 300, Edge::Release, I, false, {released("Toggle", "Idle")}, 0},
        {"120 ms after the end is blocked", 120, Edge::Press, I, true, {pressed("Toggle", "Idle"), kBlocked}, 0},
    });
}

TEST_F(HotkeyEdgesTest, HoldAndDoubleClickTimeline) {
    const auto I = DictationPhase::Idle;
    const auto S = DictationPhase::Starting;
    const auto L = DictationPhase::Listening;
    set_mode(prefs::HotkeyMode::Hold);
    run({
        {"hold press starts at once even within the cooldown", 20, Edge::Press, I, true,
         {pressed("Hold", "Idle")}, 1},
        {"release in Listening ends the dictation", 500, Edge::Release, L, false, {released("Hold", "Listening")}, 0},
        {"press in Starting does nothing", 300, Edge::Press, S, false, {pressed("Hold", "Starting")}, 0},
        {"release in Starting queues the stop", 300, Edge::Release, S, false,
         {released("Hold", "Starting"), "[coord] hold release edge during Starting — queued"}, 0},
        {"press in Listening does nothing", 300, Edge::Press, L, false, {pressed("Hold", "Listening")}, 0},
        {"release in Idle does nothing", 300, Edge::Release, I, false, {released("Hold", "Idle")}, 0},
    });
    set_mode(prefs::HotkeyMode::DoubleClick);
    run({
        {"double-click press logs only", 1000, Edge::Press, I, false, {pressed("DoubleClick", "Idle")}, 0},
        {"double-click release logs only", 10, Edge::Release, I, false, {released("DoubleClick", "Idle")}, 0},
        {"double-click press in Listening logs only", 1000, Edge::Press, L, false,
         {pressed("DoubleClick", "Listening")}, 0},
        {"double-click release in Starting logs only", 10, Edge::Release, S, false,
         {released("DoubleClick", "Starting")}, 0},
    });
}

TEST_F(HotkeyEdgesTest, QueuedStopInStartingStopsThatSessionsRecorder) {
    auto recorder = std::make_shared<FakeRecorder>();
    set_phase(DictationPhase::Starting, "s1");
    testsupport::place_in_slot(coord->session_recorder, "s1", recorder);
    log::Capture capture;
    handle_hotkey_pressed(*coord);
    EXPECT_TRUE(coord->state.with([](const DictationSessionState& s) { return s.pending_stop; }));
    EXPECT_EQ(recorder->stops.load(), 1);
    EXPECT_TRUE(capture.contains("[coord] stopped recorder while ASR is still connecting"));
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Transcribing);

    // Outside Starting the queue has no effect and writes nothing.
    set_phase(DictationPhase::Listening, "s1");
    coord->state.with([](DictationSessionState& s) { s.pending_stop = false; });
    log::Capture later;
    queue_stop_during_starting(*coord, "manual stop");
    EXPECT_FALSE(coord->state.with([](const DictationSessionState& s) { return s.pending_stop; }));
    EXPECT_TRUE(later.messages().empty());
}

TEST_F(HotkeyEdgesTest, StopEdgeNeedsToggleModeAndARunningStart) {
    struct Case {
        prefs::HotkeyMode mode;
        DictationPhase phase;
        bool stop;
    };
    const Case cases[] = {
        {prefs::HotkeyMode::Toggle, DictationPhase::Idle, false},
        {prefs::HotkeyMode::Toggle, DictationPhase::Starting, true},
        {prefs::HotkeyMode::Toggle, DictationPhase::Listening, true},
        {prefs::HotkeyMode::Toggle, DictationPhase::Processing, false},
        {prefs::HotkeyMode::Toggle, DictationPhase::Inserting, false},
        {prefs::HotkeyMode::Hold, DictationPhase::Listening, false},
        {prefs::HotkeyMode::DoubleClick, DictationPhase::Starting, false},
    };
    for (const auto& c : cases) {
        set_mode(c.mode);
        set_phase(c.phase);
        EXPECT_EQ(is_stop_edge(*coord), c.stop) << static_cast<int>(c.mode) << " " << dictation_phase_name(c.phase);
    }
}

TEST_F(HotkeyEdgesTest, TheGlobalHotkeysReachTheEdgesAndTheCancel) {
    auto service = install_global_hotkeys(*coord);
    auto& consumers = service->host().consumers();
    log::Capture capture;
    consumers.handle_hotkey_pressed();
    consumers.handle_hotkey_released();
    EXPECT_TRUE(capture.contains(pressed("Toggle", "Idle")));
    // The press's start runs on a thread of its own and may have left Idle by the time the release is handled.
    EXPECT_TRUE(capture.contains(released("Toggle", "Idle")) || capture.contains(released("Toggle", "Starting")))
        << "no release line for the toggle mode";
    ASSERT_TRUE(eventually([&] { return begin_count(capture) == 1; }));

    set_phase(DictationPhase::Listening);
    EXPECT_EQ(consumers.dictation_phase(), hotkeys::SessionPhase::Listening);
    service->note_translation_modifier();
    EXPECT_TRUE(coord->translation.load());
    service->cancel_dictation();
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
    EXPECT_TRUE(capture.contains("[coord] session cancelled (was Listening)"));

    // The command line's cancel goes through the Coordinator's dictation control: a running AI task first.
    set_phase(DictationPhase::Starting);
    ASSERT_EQ(coord->ai_task.begin(), 1u);
    coord->cancel_dictation();
    EXPECT_FALSE(coord->ai_task.running());
    EXPECT_EQ(coord->ai_task.generation(), 2u);
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
    EXPECT_TRUE(capture.contains("[coord] session cancelled (was Starting)"));
}

}  // namespace
}  // namespace qm::coord::testing
