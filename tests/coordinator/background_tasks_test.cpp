#include "coordinator/background_tasks.hpp"

#include <future>

#include "coordinator/dictation/live_insert.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "support/session_slots.hpp"
#include "support/coordinator_fixture.hpp"
#include <fstream>

namespace qm::coord::testing {
namespace {

class MonitorTest : public CoordinatorTest {
protected:
    void SetUp() override {
        CoordinatorTest::SetUp();
        make_coordinator();
    }
    void begin_session(const SessionId& id, DictationPhase phase) {
        coord->state.with([&](DictationSessionState& s) {
            s.session_id = id;
            s.phase = phase;
            s.cancel_requested = false;
            s.started_at = clock->steady_now();
        });
    }
};

TEST_F(MonitorTest, RecorderErrorEndsAStartingDictation) {
    log::Capture capture;
    auto recorder = std::make_shared<FakeRecorder>();
    auto session = std::make_shared<ScriptedStreamingClient>();
    begin_session("s1", DictationPhase::Starting);
    testsupport::place_in_slot(coord->session_recorder, "s1", recorder);
    testsupport::place_in_slot(coord->speech_session, "s1", VolcengineProvider{session, {}});
    clock->advance(1500ms);

    auto errors = std::make_shared<RecorderErrorChannel>();
    errors->send("device unplugged");
    handle_recorder_error(coord, errors, "s1");

    EXPECT_EQ(recorder->stops.load(), 1);
    EXPECT_EQ(session->closes.load(), 1);
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
    EXPECT_TRUE(coord->state.copy().cancel_requested);
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Error);
    EXPECT_TRUE(capture.contains("[coord] recorder runtime error: device unplugged"));
    // The capsule goes idle 2000 ms later.
    EXPECT_EQ(coord->timers().pending(), 1u);
    advance(2s);
    EXPECT_TRUE(eventually([&] { return coord->last_capsule_state.copy() == CapsuleState::Idle; }));
}

// A live insertion is typing what the user says when the microphone fails: its typer waits for text that will never
// come. The monitor finishes it as a cancel does: the channel closes, the typer ends, the slot is empty.
TEST_F(MonitorTest, RecorderErrorFinishesTheSessionsLiveInsertion) {
    log::Capture capture;
    begin_session("s1", DictationPhase::Listening);
    testsupport::place_in_slot(coord->session_recorder, "s1", std::make_shared<FakeRecorder>());
    auto channel = std::make_shared<polish::DeltaChannel>();
    std::atomic<bool> typer_ended{false};
    auto typer = std::async(std::launch::async, [channel, &typer_ended] {
        std::string typed;
        while (auto piece = channel->receive()) typed += *piece;
        typer_ended = true;
        return TyperOutcome{typed, std::nullopt};
    });
    polish::DeltaSender sender(channel);
    ASSERT_TRUE(sender.send("我们"));
    testsupport::place_in_slot(coord->live_insert, "s1",
                               LiveInsertHandle{std::move(sender), std::move(typer), nullptr});

    auto errors = std::make_shared<RecorderErrorChannel>();
    errors->send("device unplugged");
    handle_recorder_error(coord, errors, "s1");
    EXPECT_TRUE(eventually([&] { return typer_ended.load(); }));
    EXPECT_FALSE(coord->live_insert.session().has_value());
    EXPECT_TRUE(eventually(
        [&] { return capture.contains("[coord] live ASR insert finished: typed_chars=2 failure=none"); }));
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
}

TEST_F(MonitorTest, ErrorOfAnOlderSessionIsOnlyLogged) {
    log::Capture capture;
    begin_session("new", DictationPhase::Listening);
    auto recorder = std::make_shared<FakeRecorder>();
    testsupport::place_in_slot(coord->session_recorder, "new", recorder);
    auto errors = std::make_shared<RecorderErrorChannel>();
    errors->send("boom");
    handle_recorder_error(coord, errors, "old");
    EXPECT_TRUE(capture.contains("[coord] recorder error from stale session old dropped (current=new, err=boom)"));
    EXPECT_EQ(recorder->stops.load(), 0);
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Listening);
}

TEST_F(MonitorTest, ErrorAfterCancelOrInProcessingChangesNothing) {
    for (auto phase : {DictationPhase::Processing, DictationPhase::Inserting}) {
        begin_session("s", phase);
        log::Capture capture;
        auto errors = std::make_shared<RecorderErrorChannel>();
        errors->send("late");
        handle_recorder_error(coord, errors, "s");
        EXPECT_TRUE(capture.contains("[coord] recorder runtime error: late"));
        EXPECT_EQ(coord->dictation_phase(), phase);
        EXPECT_FALSE(coord->last_capsule_state.copy().has_value());
    }
    begin_session("s", DictationPhase::Listening);
    coord->state.with([](DictationSessionState& s) { s.cancel_requested = true; });
    auto errors = std::make_shared<RecorderErrorChannel>();
    errors->send("late");
    handle_recorder_error(coord, errors, "s");
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Listening);
}

// As the program watches a recorder: nothing runs until the first error, which is handled on the runtime; a
// channel that closes without an error calls nobody.
TEST_F(MonitorTest, AWatchedChannelsFirstErrorEndsTheDictation) {
    begin_session("s1", DictationPhase::Listening);
    auto recorder = std::make_shared<FakeRecorder>();
    testsupport::place_in_slot(coord->session_recorder, "s1", recorder);
    auto quiet = std::make_shared<RecorderErrorChannel>();
    watch_recorder_errors(*coord, quiet, "s1");
    quiet->close();
    quiet->send("after the end");
    EXPECT_EQ(quiet->try_receive(), std::nullopt);

    auto errors = std::make_shared<RecorderErrorChannel>();
    watch_recorder_errors(*coord, errors, "s1");
    errors->send("device unplugged");
    EXPECT_TRUE(eventually([&] { return coord->dictation_phase() == DictationPhase::Idle; }));
    EXPECT_EQ(recorder->stops.load(), 1);
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Error);

    // An error already queued when the watch begins is handled too.
    begin_session("s2", DictationPhase::Listening);
    auto early = std::make_shared<RecorderErrorChannel>();
    early->send("gone before the watch");
    watch_recorder_errors(*coord, early, "s2");
    EXPECT_TRUE(eventually([&] { return coord->dictation_phase() == DictationPhase::Idle; }));
}

TEST_F(MonitorTest, QaRecorderErrorReportsOnlyForTheCurrentQaSession) {
    std::vector<std::string> reported;
    auto s = services();
    s.emit_qa_error = [&](Coordinator&, std::string text) { reported.push_back(std::move(text)); };
    make_coordinator(s);
    coord->qa_state.with([](QaState& q) { q.session_id = "q2"; });
    for (const char* id : {"q1", "q2"}) {
        auto errors = std::make_shared<RecorderErrorChannel>();
        errors->send("no device");
        handle_qa_recorder_error(coord, errors, id);
    }
    EXPECT_EQ(reported, std::vector<std::string>{"录音设备异常: no device"});
}

TEST_F(MonitorTest, DefaultQaErrorStopsTheQaRecorder) {
    change_prefs([](prefs::Preferences& p) { p.muteDuringRecording = true; });
    acquire_output_mute(*coord, kOwnerQa);
    auto recorder = std::make_shared<FakeRecorder>();
    coord->qa_recorder.set(recorder);
    coord->services().emit_qa_error(*coord, "录音设备异常: x");
    EXPECT_EQ(recorder->stops.load(), 1);
    EXPECT_FALSE(speakers->muted());
}

TEST_F(MonitorTest, GuardReleaseKeepsTheFlagForANewerTask) {
    const auto first = coord->ai_task.begin();
    ASSERT_TRUE(first);
    std::thread guard;
    ASSERT_TRUE(spawn_clipboard_reply_guard_release(*coord, kClipboardReplyGuardDelayMs, *first, &guard));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(799ms);
    EXPECT_TRUE(coord->ai_task.running());
    clock->advance(1ms);
    guard.join();
    EXPECT_FALSE(coord->ai_task.running());

    const auto second = coord->ai_task.begin();
    ASSERT_TRUE(second);
    ASSERT_TRUE(spawn_clipboard_reply_guard_release(*coord, kClipboardReplyGuardDelayMs, *second, &guard));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    coord->ai_task.cancel();  // cancelled, and a newer AI task started during the delay
    const auto third = coord->ai_task.begin();
    clock->advance(800ms);
    guard.join();
    ASSERT_TRUE(third);
    EXPECT_TRUE(coord->ai_task.current(*third));
}

TEST_F(MonitorTest, ClipboardProbe) {
    const platform::ClipboardImage shot{2, 1, std::vector<std::uint8_t>(8, 255)};
    auto probe = [&](ClipboardProbeMode mode) { return clipboard_reply_probe(*coord, mode); };
    auto error_of = [](const ClipboardProbe& p) { return std::get<ProbeError>(p).text; };

    ASSERT_TRUE(clipboard->write_image(shot).has_value());
    EXPECT_TRUE(std::get<ProbeImage>(probe(ClipboardProbeMode::Auto)).data_url.starts_with("data:image/jpeg;base64,"));
    EXPECT_EQ(error_of(probe(ClipboardProbeMode::Text)), "剪贴板里没有文字或图片，请先复制聊天记录。");

    ASSERT_TRUE(clipboard->write_text("  对方：在吗？ ").has_value());
    EXPECT_EQ(std::get<ProbeText>(probe(ClipboardProbeMode::Auto)).text, "  对方：在吗？ ");
    EXPECT_EQ(error_of(probe(ClipboardProbeMode::Image)), "剪贴板里没有图片，请先复制聊天截图。");

    ASSERT_TRUE(clipboard->write_text(" \n ").has_value());
    EXPECT_EQ(error_of(probe(ClipboardProbeMode::Auto)), "剪贴板里没有文字或图片，请先复制聊天记录。");

    clipboard->inject_failure("read_image", "clipboard locked");
    EXPECT_EQ(error_of(probe(ClipboardProbeMode::Image)), "无法读取剪贴板图片：clipboard locked");
    log::Capture capture;
    clipboard->inject_failure("read_image", "clipboard locked");
    clipboard->inject_failure("read_text", "clipboard locked");
    EXPECT_EQ(error_of(probe(ClipboardProbeMode::Auto)), "读取剪贴板失败：clipboard locked");
    EXPECT_TRUE(capture.contains("[clipboard-reply] image probe skipped: 无法读取剪贴板图片：clipboard locked"));
}

TEST_F(MonitorTest, ScreenSnipLaunchTriesTheToolsInOrder) {
    const auto tools = dir.path() / "tools";
    std::filesystem::create_directories(tools);
    testsupport::ScopedEnv path("PATH", tools.string());
    testsupport::ScopedEnv chosen(platform::kScreenshotToolVariable, std::nullopt);
    const auto marker = dir.path() / "started.txt";
    auto install = [&](const std::string& name, bool executable) {
        std::ofstream(tools / name) << "#!/bin/sh\necho \"$0 $*\" > '" << marker.string() << "'\n";
        std::filesystem::permissions(tools / name, executable ? std::filesystem::perms::owner_all
                                                              : std::filesystem::perms::owner_read);
    };

    auto none = launch_screen_snip(*coord);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->started);

    install("flameshot", true);
    install("spectacle", true);
    auto started = launch_screen_snip(*coord);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->tool, "spectacle");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
    std::string line;
    EXPECT_TRUE(eventually([&] {
        std::getline(std::ifstream(marker) >> std::ws, line);
        return !line.empty();
    }));
    EXPECT_EQ(line, (tools / "spectacle").string() + " -r -b -c -n");

    // A tool that is there but cannot be run is an error with the system's number.
    install("gnome-screenshot", false);
    auto refused = launch_screen_snip(*coord);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("无法启动截图工具 gnome-screenshot（系统错误码 13")) << refused.error();

    // A configured tool is the only one tried, its words passed as they are (no shell).
    testsupport::ScopedEnv own(platform::kScreenshotToolVariable, " flameshot  gui --path '$HOME' ");
    std::filesystem::remove(marker);
    auto configured = launch_screen_snip(*coord);
    ASSERT_TRUE(configured.has_value());
    EXPECT_EQ(configured->tool, "flameshot");
    line.clear();
    EXPECT_TRUE(eventually([&] {
        std::getline(std::ifstream(marker) >> std::ws, line);
        return !line.empty();
    }));
    EXPECT_EQ(line, (tools / "flameshot").string() + " gui --path '$HOME'");
}

}  // namespace
}  // namespace qm::coord::testing
