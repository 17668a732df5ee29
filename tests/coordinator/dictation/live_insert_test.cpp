// Typing the partial transcript while the user speaks: the batching typer and its failures, holding back the
// first words while they may become a spoken request, and the finish that reconciles what was typed with the
// final transcript.
#include <future>

#include "coordinator/dictation/live_insert.hpp"
#include "support/clock_driver.hpp"
#include "support/session_slots.hpp"
#include "typing_doubles.hpp"

namespace qm::coord::testing {
namespace {

using prefs::SendInputNewlineMode;

// ---------------------------------------------------------------------------------------------------------------
// The typer

class TyperTest : public ::testing::Test {
protected:
    ManualClock clock;
    polish::DeltaChannel channel;
    ScriptedTyping typing;
    std::future<TyperOutcome> typer;

    void start() {
        typer = std::async(std::launch::async, [this] {
            return run_streaming_typer(channel, clock, typing, kTyperBatchWindow, SendInputNewlineMode::ShiftEnter);
        });
    }
    void TearDown() override {
        channel.close();
        if (typer.valid()) typer.wait();
    }
};

TEST_F(TyperTest, PiecesWithinOneWindowAreTypedAsOneBatch) {
    start();
    channel.send("今天");
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // the first piece opened a 12 ms window
    channel.send("天气");
    clock.advance(5ms);
    channel.send("很好");
    clock.advance(6ms);
    EXPECT_TRUE(typing.calls().empty());
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return typing.calls().size() == 1; }));
    EXPECT_EQ(typing.calls()[0], "今天天气很好");

    channel.send("。\n");  // a later piece opens a window of its own
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(12ms);
    ASSERT_TRUE(eventually([&] { return typing.calls().size() == 2; }));
    channel.close();
    EXPECT_EQ(typer.get(), (TyperOutcome{"今天天气很好。\n", std::nullopt}));
    EXPECT_EQ(typing.calls(), (std::vector<std::string>{"今天天气很好", "。\n"}));
    EXPECT_EQ(typing.modes(), (std::vector{SendInputNewlineMode::ShiftEnter, SendInputNewlineMode::ShiftEnter}));
}

TEST_F(TyperTest, ClosingDuringTheWindowTypesWhatIsQueuedAtOnce) {
    start();
    channel.send("你好");
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    channel.send("世界");
    channel.close();  // no clock movement needed
    EXPECT_EQ(typer.get(), (TyperOutcome{"你好世界", std::nullopt}));
    EXPECT_EQ(typing.calls(), std::vector<std::string>{"你好世界"});
}

TEST_F(TyperTest, AfterAFailureNothingMoreIsTypedAndLaterPiecesAreDropped) {
    typing.script = [](std::size_t, std::string_view) -> std::expected<std::size_t, SendInputError> {
        return std::unexpected(SendInputError::partial("目标窗口拒绝按键", 2));
    };
    start();
    channel.send("今天天气");
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(12ms);
    ASSERT_TRUE(eventually([&] { return typing.calls().size() == 1; }));
    log::Capture capture;
    EXPECT_TRUE(channel.send("很好"));  // the producer is never blocked
    EXPECT_TRUE(channel.send("，出去走走"));
    channel.close();
    EXPECT_EQ(typer.get(),
              (TyperOutcome{"今天", "Windows SendInput failed: 目标窗口拒绝按键 after 2 chars were sent"}));
    EXPECT_EQ(typing.calls().size(), 1u);
}

TEST(JoinTyper, ATyperThatNeverCompletedCountsAsNothingTyped) {
    std::future<TyperOutcome> lost;
    {
        std::promise<TyperOutcome> torn_down;  // the task was dropped without running to its end
        lost = torn_down.get_future();
    }
    log::Capture capture;
    const TyperOutcome outcome = join_typer(std::move(lost), "[coord] streaming_insert");
    EXPECT_EQ(outcome.typed, "");
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_TRUE(outcome.failure->starts_with("typer join: ")) << *outcome.failure;
    EXPECT_TRUE(capture.contains("[coord] streaming_insert: typer task join failed: "));
}

TEST(TypeStreamChunk, CountsWhatWasTypedAndNamesAShortfall) {
    using Answer = std::expected<std::size_t, SendInputError>;
    struct Case {
        std::string batch;
        Answer answer;
        std::string typed;
        std::optional<std::string> failure;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"", Answer(0), "前文", std::nullopt, ""},
        {"第一行\r\n第二行", Answer(7), "前文第一行\r\n第二行", std::nullopt, ""},  // carriage return not counted
        {"今天天气", Answer(1), "前文今", "type_unicode_chunk typed only 1/4 chars without error",
         "[coord] streaming_insert: type_unicode_chunk typed only 1/4 chars without error at typed=3 chars; "
         "dropping remaining deltas"},
        {"今天天气", std::unexpected(SendInputError::failed("拒绝")), "前文", "Windows SendInput failed: 拒绝",
         "[coord] streaming_insert: type_unicode_chunk failed at typed=2 chars: Windows SendInput failed: 拒绝; "
         "dropping remaining deltas"},
        {"今天天气", std::unexpected(SendInputError::partial("拒绝", 3)), "前文今天天",
         "Windows SendInput failed: 拒绝 after 3 chars were sent", "typed=5 chars"},
    };
    for (const Case& c : cases) {
        ScriptedTyping typing;
        typing.script = [&](std::size_t, std::string_view) { return c.answer; };
        std::string pending = c.batch;
        std::string typed = "前文";
        log::Capture capture;
        EXPECT_EQ(type_stream_chunk(typing, SendInputNewlineMode::Enter, pending, typed), c.failure) << c.batch;
        EXPECT_EQ(typed, c.typed) << c.batch;
        EXPECT_TRUE(pending.empty());
        EXPECT_EQ(typing.calls().size(), c.batch.empty() ? 0u : 1u);
        if (!c.logged.empty()) {
            EXPECT_TRUE(capture.contains(c.logged)) << c.batch;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Holding back

// Stands in for the spoken-intent functions: 帮我回复 anywhere is a help request; white space and Chinese commas
// and full stops are dropped from the key; a key starting with 提醒我 names an action.
LiveIntentProbe test_probe() {
    return LiveIntentProbe{
        [](std::string_view text) {
            return text.find("帮我回复") != std::string_view::npos ? AiTaskKind::CustomerReply : AiTaskKind::None;
        },
        [](std::string_view text) {
            std::string key;
            for (std::size_t pos = 0; pos < text.size();) {
                const std::size_t start = pos;
                const char32_t cp = utf::decode_at(text, pos);
                if (cp == U' ' || cp == U'，' || cp == U'。') continue;
                key += text.substr(start, pos - start);
            }
            return key;
        },
        [](std::string_view key) { return key.starts_with("提醒我"); },
    };
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(LiveHoldBack, FirstWordsAreHeldWhileTheyMayStillBeARequest) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::vector<std::string> sent;  // what reached the typer, piece by piece
        bool suppressed;
    };
    const std::string forty_five = repeat("的", 45);
    const std::vector<Case> cases = {
        {"help request is suppressed", {"帮我", "回复客户", "说明天发货", "谢谢"}, {}, true},
        {"lead-in held until 48 chars", {"客户", forty_five, "啊", "好", "吗"}, {"客户" + forty_five + "啊", "好", "吗"},
         false},
        {"plain text released at 8 chars", {"今天天气", "很好我", "们", "出去"}, {"今天天气很好我们", "出去"}, false},
        {"five characters stay held", {"你好", "世界呀"}, {}, false},
        {"punctuation does not count", {"今天，天气。", "很 好"}, {}, false},
        {"a spoken action stays held", {"提醒我明天上午", "十点去医院复查身体"}, {}, false},
        {"still a lead-in prefix", {"有个"}, {}, false},
        {"lead-in that turned out plain", {"帮我看", "看这段文字写", "得怎么样"}, {}, false},
        {"empty pieces change nothing", {"", "今天天气很好我们", ""}, {"今天天气很好我们"}, false},
    };
    for (const Case& c : cases) {
        auto channel = std::make_shared<polish::DeltaChannel>();
        LiveInsertState state;
        state.sender = polish::DeltaSender(channel);
        state.probe = test_probe();
        log::Capture capture;
        for (const auto& piece : c.pieces) on_partial_transcript(state, piece);
        detach_live_insert_state(state);
        EXPECT_TRUE(channel->closed()) << c.name;
        std::vector<std::string> sent;
        while (auto piece = channel->receive()) sent.push_back(*piece);
        EXPECT_EQ(sent, c.sent) << c.name;
        EXPECT_EQ(state.suppressed, c.suppressed) << c.name;
        EXPECT_EQ(capture.contains("[coord] live ASR insert suppressed: detected help-generation intent"),
                  c.suppressed)
            << c.name;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Start and finish on the Coordinator

class LiveInsertTest : public TypingCoordinatorTest {
protected:
    void SetUp() override {
        TypingCoordinatorTest::SetUp();
        change_prefs([](prefs::Preferences& p) {
            p.activeStylePackId = "builtin.raw";
            p.windowsSendInputNewlineMode = SendInputNewlineMode::ShiftEnter;
        });
        coord->state.with([](DictationSessionState& s) {
            s.phase = DictationPhase::Listening;
            s.session_id = "s1";
        });
    }
    ScriptedStreamingClient& volc() { return *speech->volcengine; }
    // Starts live insertion for s1 and swaps the intent checks for the test's own.
    void start() {
        start_live_insert(*coord, "s1", volc());
        ASSERT_TRUE(volc().listener);
        swap_probe("s1");
    }
    // Swaps the intent checks of the session's live insertion for the test's own.
    void swap_probe(const SessionId& session) {
        std::optional<LiveInsertHandle> handle = coord->live_insert.take_if(session);
        ASSERT_TRUE(handle.has_value());
        {
            std::lock_guard lock(handle->state->mutex);
            handle->state->probe = test_probe();
        }
        testsupport::place_in_slot(coord->live_insert, session, std::move(*handle));
    }
    void speak(std::initializer_list<std::string> pieces) {
        for (const auto& p : pieces) volc().listener(p);
    }
};

TEST_F(LiveInsertTest, SpokenTextIsTypedAndTheFinishTypesTheMissingTail) {
    log::Capture capture;
    start();
    EXPECT_TRUE(capture.contains("[coord] live ASR insert started for session s1"));
    speak({"我们一起去公园", "散步吧"});
    auto outcome = finish_live_insert(*coord, "s1", std::string("我们一起去公园散步吧\n然后吃饭"));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, (TyperOutcome{"我们一起去公园散步吧\n然后吃饭", std::nullopt}));
    EXPECT_EQ(typed(), "我们一起去公园散步吧\n然后吃饭");
    // The tail's line break is a plain Enter whatever the preference says.
    for (const auto& e : keys->events()) EXPECT_NE(e.code, platform::kVkShift) << "Shift pressed";
    EXPECT_TRUE(capture.contains("[coord] live ASR insert finished: typed_chars=15 failure=none"));
    EXPECT_FALSE(coord->live_insert.session().has_value());
    EXPECT_EQ(finish_live_insert(*coord, "s1", std::string("x")), std::nullopt);  // taken once
    speak({"迟到的片段"});  // the recognizer may still call: nothing is typed
    EXPECT_EQ(typed(), "我们一起去公园散步吧\n然后吃饭");
}

TEST_F(LiveInsertTest, DisagreementLeavesTheFinalTextOnTheClipboard) {
    start();
    speak({"我们一起去公园散步吧"});
    log::Capture capture;
    auto outcome = finish_live_insert(*coord, "s1", std::string("我们一起去动物园散步吧"));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->typed, "我们一起去公园散步吧");
    EXPECT_EQ(outcome->failure, std::optional<std::string>("边说边填入和最终识别不一致，完整文字已复制。"));
    EXPECT_EQ(clipboard->text(), std::optional<std::string>("我们一起去动物园散步吧"));
    EXPECT_EQ(typed(), "我们一起去公园散步吧");
    EXPECT_TRUE(capture.contains(
        "[coord] live ASR insert finished: typed_chars=10 failure=\"边说边填入和最终识别不一致，完整文字已复制。\""));
}

TEST_F(LiveInsertTest, NothingTypedWhileHeldOrSuppressedAndNothingAtTheFinish) {
    for (const auto& pieces : {std::vector<std::string>{"你好", "世界呀"},
                               std::vector<std::string>{"帮我回复", "客户说明天发货可以吗"}}) {
        start();
        for (const auto& p : pieces) volc().listener(p);
        auto outcome = finish_live_insert(*coord, "s1", std::string("帮我回复客户说明天发货可以吗"));
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, (TyperOutcome{"", std::nullopt}));
        EXPECT_EQ(typed(), "");
        EXPECT_EQ(clipboard->text(), std::nullopt);
    }
}

TEST_F(LiveInsertTest, ARejectedKeyStopsTypingAndTheFinalTextIsNotReconciled) {
    start();
    keys->refuse_event(2 * 3, "目标窗口拒绝按键");  // the fourth character
    speak({"我们一起去公园散步吧"});
    auto outcome = finish_live_insert(*coord, "s1", std::string("我们一起去公园散步吧然后吃饭"));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome,
              (TyperOutcome{"我们一", "Windows SendInput failed: 目标窗口拒绝按键 after 3 chars were sent"}));
    EXPECT_EQ(typed(), "我们一");
    EXPECT_EQ(clipboard->text(), std::nullopt);
}

TEST_F(LiveInsertTest, OnlyTheOwningSessionFinishesIt) {
    start();
    speak({"我们一起去公园散步吧"});
    EXPECT_EQ(finish_live_insert(*coord, "s0", std::string("别的")), std::nullopt);
    finish_live_insert_detached(*coord, "s0");
    EXPECT_TRUE(coord->live_insert.session().has_value());
    EXPECT_EQ(typed(), "");  // the window of the first batch is still open on the manual clock

    log::Capture capture;
    finish_live_insert_detached(*coord, "s1");  // cancel: no final text, no reconciliation
    EXPECT_FALSE(coord->live_insert.session().has_value());
    EXPECT_TRUE(eventually(
        [&] { return capture.contains("[coord] live ASR insert finished: typed_chars=10 failure=none"); }));
    EXPECT_EQ(typed(), "我们一起去公园散步吧");
}

TEST_F(LiveInsertTest, ANewSessionReplacesTheOldOnesHandle) {
    start();
    speak({"我们一起去公园散步吧"});
    coord->state.with([](DictationSessionState& s) { s.session_id = "s2"; });
    start_live_insert(*coord, "s2", *speech->bailian);  // the old listener stays with the old recognizer
    EXPECT_EQ(coord->live_insert.session(), "s2");
    speak({"还要吃饭"});  // the old session still types until its recognizer lets go
    EXPECT_EQ(finish_live_insert(*coord, "s1", std::string("我们一起去公园散步吧")), std::nullopt);
    volc().set_transcript_listener(nullptr);  // the old recognizer is dropped: its typer ends
    EXPECT_TRUE(eventually([&] { return typed() == "我们一起去公园散步吧还要吃饭"; }));
    auto outcome = finish_live_insert(*coord, "s2", std::nullopt);
    EXPECT_EQ(outcome, (std::optional<TyperOutcome>(TyperOutcome{"", std::nullopt})));
}

// The start-up of an older session reaches live insertion after a newer session began (and started typing):
// the newer session's live insertion stays, and the older one types nothing.
TEST_F(LiveInsertTest, AStaleStartUpLeavesTheNewerSessionsLiveInsertionAlone) {
    coord->state.with([](DictationSessionState& s) { s.session_id = "s2"; });
    start_live_insert(*coord, "s2", *speech->bailian);
    ASSERT_TRUE(speech->bailian->listener);
    log::Capture capture;
    start_live_insert(*coord, "s1", volc());
    EXPECT_EQ(coord->live_insert.session(), "s2");
    EXPECT_FALSE(volc().listener);
    EXPECT_TRUE(capture.contains("[coord] live ASR insert of session s1 not started: the session was replaced"));
    swap_probe("s2");
    speech->bailian->listener("新会话的话已经说完了");
    auto outcome = finish_live_insert(*coord, "s2", std::nullopt);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->typed, "新会话的话已经说完了");
}

TEST_F(LiveInsertTest, FinishReconcilesTypedWithFinal) {
    struct Case {
        TyperOutcome typed;
        std::string final_text;
        TyperOutcome outcome;
        std::string keys;
        std::optional<std::string> clipboard;
    };
    const std::string mismatch = "边说边填入和最终识别不一致，完整文字已复制。";
    const std::vector<Case> cases = {
        {{"今天天气", {}}, "今天天气很好", {"今天天气很好", {}}, "很好", {}},
        {{"今天天气", {}}, "今天的天气", {"今天天气", mismatch}, "", "今天的天气"},
        {{"今天天气", {}}, "今天天气 ", {"今天天气", {}}, "", {}},
        {{"今天天气 ", {}}, "今天天气", {"今天天气 ", {}}, "", {}},
        {{"今天天气", {}}, "今天天气", {"今天天气", {}}, "", {}},
        {{"  ", {}}, "今天天气", {"  ", {}}, "", {}},
        {{"", {}}, "今天天气", {"", {}}, "", {}},
        {{"今天", "拒绝"}, "今天天气", {"今天", "拒绝"}, "", {}},
    };
    for (const Case& c : cases) {
        keys->clear();
        clipboard->write_text("旧内容").value();
        const TyperOutcome got = reconcile_live_insert(*coord, c.typed, c.final_text);
        EXPECT_EQ(got, c.outcome) << c.typed.typed << " / " << c.final_text;
        EXPECT_EQ(typed(), c.keys) << c.final_text;
        EXPECT_EQ(clipboard->text(), c.clipboard.value_or("旧内容")) << c.final_text;
    }
    // A failed clipboard write is logged and changes nothing else.
    clipboard->inject_failure("write_text", "剪贴板被占用");
    log::Capture capture;
    EXPECT_EQ(reconcile_live_insert(*coord, {"今天天气", {}}, "今天的天气"), (TyperOutcome{"今天天气", mismatch}));
    EXPECT_TRUE(capture.contains("[coord] live ASR insert: clipboard fallback failed: 剪贴板被占用"));
}

TEST_F(LiveInsertTest, StartDeclinesWhenTheDictationCannotBeTypedLive) {
    struct Case {
        std::string name;
        std::function<void(prefs::Preferences&)> prefs;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"streaming insert off", [](prefs::Preferences& p) { p.streamingInsert = false; }, ""},
        {"script forced",
         [](prefs::Preferences& p) { p.chineseScriptPreference = prefs::ChineseScriptPreference::Simplified; }, ""},
        {"paste mode", [](prefs::Preferences& p) { p.windowsInsertionMode = prefs::WindowsInsertionMode::Paste; }, ""},
        {"text service mode", [](prefs::Preferences& p) { p.windowsInsertionMode = prefs::WindowsInsertionMode::Tsf; },
         ""},
        {"polishing style", [](prefs::Preferences& p) { p.activeStylePackId = "builtin.light"; }, ""},
    };
    for (const Case& c : cases) {
        change_prefs([](prefs::Preferences& p) { p = prefs::Preferences{}; p.activeStylePackId = "builtin.raw"; });
        change_prefs(c.prefs);
        EXPECT_FALSE(live_insert_eligible(*coord)) << c.name;
        start_live_insert(*coord, "s1", volc());
        EXPECT_FALSE(volc().listener) << c.name;
        EXPECT_FALSE(coord->live_insert.session().has_value()) << c.name;
    }
    change_prefs([](prefs::Preferences& p) { p = prefs::Preferences{}; p.activeStylePackId = "builtin.raw"; });
    EXPECT_TRUE(live_insert_eligible(*coord));

    {
        log::Capture capture;
        coord->state.with([&](DictationSessionState& s) { s.follow_up_deadline = clock->steady_now() + 1s; });
        start_live_insert(*coord, "s1", volc());
        EXPECT_TRUE(capture.contains("[coord] live ASR insert skipped: awaiting a pending generation-task follow-up"));
        coord->state.with([&](DictationSessionState& s) { s.follow_up_deadline.reset(); });
    }
    {
        log::Capture capture;
        coord->set_app_handle(framework::AppHandle());
        start_live_insert(*coord, "s1", volc());
        EXPECT_TRUE(capture.contains("[coord] live ASR insert skipped: no AppHandle"));
    }
    EXPECT_FALSE(volc().listener);
    EXPECT_FALSE(coord->live_insert.session().has_value());
}

}  // namespace
}  // namespace qm::coord::testing

namespace qm::coord::testing {
namespace {

// The user clicks into another window while still speaking: keystrokes would land there.
class LiveFocusTest : public LiveInsertTest {
protected:
    platform::NativeWindow other = 0;
    void SetUp() override {
        LiveInsertTest::SetUp();
        other = add_app_window(u"聊天", 5252);
    }
    // Lets the typer's batch window pass and waits until it typed `text`.
    bool batch_typed(const std::string& text) {
        if (!clock->wait_for_sleepers(1, 30s)) return false;
        clock->advance(kTyperBatchWindow);
        return eventually([&] { return typed() == text; });
    }
};

TEST_F(LiveFocusTest, NothingIsTypedOnceTheFocusLeftAndTheNormalInsertionTakesTheWholeText) {
    start();
    desktop->set_foreground(other);
    speak({"我们一起去公园散步吧"});
    auto outcome = finish_live_insert(*coord, "s1", std::string("我们一起去公园散步吧"));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(typed(), "");
    // Nothing was typed: the dictation goes the normal insertion road with the whole text.
    EXPECT_EQ(*outcome, TyperOutcome{});
}

TEST_F(LiveFocusTest, TextTypedBeforeTheFocusLeftStaysAndTheRestGoesToTheClipboardWhenTheTargetIsGone) {
    start();
    speak({"我们一起去公园散步"});
    ASSERT_TRUE(batch_typed("我们一起去公园散步")) << typed();
    desktop->set_foreground(other);
    desktop->remove_window(target);
    speak({"吧然后吃饭"});
    auto outcome = finish_live_insert(*coord, "s1", std::string("我们一起去公园散步吧然后吃饭"));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(typed(), "我们一起去公园散步");
    EXPECT_EQ(outcome->typed, "我们一起去公园散步");
    EXPECT_EQ(outcome->failure, std::optional<std::string>("输入窗口已切换，完整文字已复制。"));
    EXPECT_EQ(clipboard->text(), std::optional<std::string>("我们一起去公园散步吧然后吃饭"));
}

TEST_F(LiveFocusTest, TheRestIsTypedIntoTheTargetBroughtBackToTheFront) {
    start();
    speak({"我们一起去公园散步"});
    ASSERT_TRUE(batch_typed("我们一起去公园散步")) << typed();
    desktop->set_foreground(other);
    speak({"吧然后吃饭"});
    auto finished = std::async(std::launch::async,
                               [&] { return finish_live_insert(*coord, "s1", std::string("我们一起去公园散步吧然后吃饭")); });
    ASSERT_TRUE(testsupport::drive_clock_until_ready(*clock, finished, 100ms)) << "the live insert did not finish";
    auto outcome = finished.get();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(desktop->foreground_window(), target);
    EXPECT_EQ(typed(), "我们一起去公园散步吧然后吃饭");
    EXPECT_EQ(outcome->typed, "我们一起去公园散步吧然后吃饭");
    EXPECT_EQ(outcome->failure, std::nullopt);
}

}  // namespace
}  // namespace qm::coord::testing
