// Typing the polished text while the model writes it: every row of the outcome table, the one-shot fallbacks, the
// clipboard copy, and the target window checked before any keystroke.
#include "coordinator/dictation/live_insert.hpp"
#include "typing_doubles.hpp"

namespace qm::coord::testing {
namespace {

// A polish whose stream sends the scripted pieces and then ends as scripted; the one-shot answers "一次润色的文字".
class StreamingPolish final : public polish::PolishServices {
public:
    std::vector<std::string> pieces;
    polish::StreamingPolishOutcome end{polish::StreamingPolishOutcome::Kind::Polished, {}};
    std::atomic<int> streams{0};
    std::atomic<int> one_shots{0};
    std::atomic<bool> saw_cancel{false};

    std::string build_reply_settings_block(const prefs::Preferences&, std::string_view prompt) override {
        return std::string(prompt);
    }
    std::expected<std::string, std::string> polish_with_style_pack(const PolishRequest&) override {
        return std::string("一次润色的文字");
    }
    polish::PolishOutcome polish_with_timeout(const PolishRequest&) override {
        ++one_shots;
        return {"一次润色的文字", std::nullopt};
    }
    polish::TranslationOutcome polish_and_translate(const PolishRequest& r, std::string_view) override {
        return {r.raw_transcript, std::nullopt, std::nullopt};
    }
    polish::StreamingPolishOutcome streaming_polish(const std::shared_ptr<polish::DeltaChannel>& deltas,
                                                    const PolishRequest&,
                                                    const std::function<bool()>& cancel) override {
        ++streams;
        for (const auto& p : pieces) deltas->send(p);
        saw_cancel = cancel();
        deltas->close();
        return end;
    }
};

class StreamingInsertTest : public TypingCoordinatorTest {
protected:
    std::shared_ptr<StreamingPolish> polish = std::make_shared<StreamingPolish>();
    void customize(CoordinatorServices& s) override { s.polish = polish; }

    StreamingInsertOutcome run() {
        PolishRequest request;
        request.raw_transcript = "原始转写的文字";
        return streaming_insert(*coord, request, "原始转写的文字");
    }
};

std::string chars(int n) {
    static const std::u32string pool = U"春眠不觉晓处处闻啼鸟夜来风雨声花落知多少";
    std::u32string out;
    for (int i = 0; i < n; ++i) out.push_back(pool[i % pool.size()]);
    std::string utf8;
    for (char32_t c : out) utf::append_utf8(utf8, c);
    return utf8;
}

TEST_F(StreamingInsertTest, OutcomeTable) {
    using Kind = polish::StreamingPolishOutcome::Kind;
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        Kind kind;
        std::string end_text;  // the polished text or the failure message
        std::optional<std::size_t> refused_key;
        std::string text;
        std::optional<std::string> note;
        bool typed_already;
        std::string typed;
        bool one_shot = false;
    };
    const std::string thirty = chars(30);
    const std::string polished = chars(12);
    const std::vector<Case> cases = {
        {"provider cannot stream", {}, Kind::Unsupported, "", {}, "一次润色的文字", {}, false, "", true},
        {"fails before any text", {}, Kind::Failed, "润色服务连接失败", {}, "原始转写的文字", "润色服务连接失败", false,
         ""},
        {"stream breaks after 30 chars",
         {chars(10), thirty.substr(chars(10).size())},
         Kind::Failed,
         "连接中断",
         {},
         thirty,
         "streaming polish failed mid-stream after 30 chars: 连接中断",
         true,
         thirty},
        {"target rejects the first key", {polished}, Kind::Polished, polished, 0, polished,
         "Windows SendInput failed: 目标拒绝", false, ""},
        {"target rejects keys part way", {polished}, Kind::Polished, polished, 2 * 5, polished,
         "typing partially failed: Windows SendInput failed: 目标拒绝 after 5 chars were sent", true, chars(5)},
        {"all typed", {chars(4), polished.substr(chars(4).size())}, Kind::Polished, polished, {}, polished, {}, true,
         polished},
        // Nothing reached the window: the text is still to be inserted by the normal road.
        {"nothing streamed, nothing failed", {}, Kind::Polished, polished, {}, polished, {}, false, ""},
        {"only empty pieces streamed", {"", ""}, Kind::Polished, polished, {}, polished, {}, false, ""},
        // What the history records is what the window got.
        {"the stream typed less than the polished text", {chars(5)}, Kind::Polished, polished, {}, chars(5),
         "typed text differs from the polished text", true, chars(5)},
    };
    for (const Case& c : cases) {
        keys->clear();
        polish->one_shots = 0;
        polish->pieces = c.pieces;
        polish->end = {c.kind, c.end_text};
        if (c.refused_key) keys->refuse_event(*c.refused_key, "目标拒绝");
        const StreamingInsertOutcome got = run();
        EXPECT_EQ(got.text, c.text) << c.name;
        EXPECT_EQ(got.note, c.note) << c.name;
        EXPECT_EQ(got.typed_already, c.typed_already) << c.name;
        EXPECT_EQ(typed(), c.typed) << c.name;
        EXPECT_EQ(polish->one_shots.load(), c.one_shot ? 1 : 0) << c.name;
    }
}

TEST_F(StreamingInsertTest, TheClipboardKeepsThePolishedTextWhenTheUserAsks) {
    polish->pieces = {"整理后的", "文字"};
    polish->end = {polish::StreamingPolishOutcome::Kind::Polished, "整理后的文字"};
    clipboard->write_text("旧内容").value();
    {
        log::Capture capture;
        EXPECT_TRUE(run().typed_already);
        EXPECT_EQ(clipboard->text(), std::optional<std::string>("整理后的文字"));
        EXPECT_TRUE(capture.contains("[coord] streaming_insert: final text written to clipboard (6 chars)"));
    }
    change_prefs([](prefs::Preferences& p) { p.streamingInsertSaveClipboard = false; });
    clipboard->write_text("旧内容").value();
    {
        log::Capture capture;
        EXPECT_TRUE(run().typed_already);
        EXPECT_EQ(clipboard->text(), std::optional<std::string>("旧内容"));
        EXPECT_TRUE(capture.contains("[coord] streaming_insert: clipboard save skipped (pref off)"));
    }
    EXPECT_EQ(typed(), "整理后的文字整理后的文字");
}

TEST_F(StreamingInsertTest, WithoutTheTargetInFrontOrAnAppItPolishesInOneShot) {
    polish->pieces = {"不该被打出的文字"};
    polish->end = {polish::StreamingPolishOutcome::Kind::Polished, "不该被打出的文字"};
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"target window closed", [&] { desktop->remove_window(target); },
         "[coord] original Windows insertion target is no longer a valid window"},
        {"no target captured",
         [&] { coord->state.with([](DictationSessionState& s) { s.insertion_target = InsertionTarget{}; }); },
         "[coord] no original Windows insertion target captured"},
        {"no application", [&] { coord->set_app_handle(framework::AppHandle()); },
         "[coord] streaming_insert: no AppHandle in Inner; fall back to one-shot"},
    };
    for (const Case& c : cases) {
        c.arrange();
        log::Capture capture;
        const StreamingInsertOutcome got = run();
        EXPECT_EQ(got.text, "一次润色的文字") << c.name;
        EXPECT_EQ(got.note, std::nullopt) << c.name;
        EXPECT_FALSE(got.typed_already) << c.name;
        EXPECT_TRUE(capture.contains(c.logged)) << c.name;
    }
    EXPECT_EQ(polish->streams.load(), 0);
    EXPECT_EQ(typed(), "");
}

TEST_F(StreamingInsertTest, TheStreamSeesTheDictationsCancel) {
    polish->end = {polish::StreamingPolishOutcome::Kind::Failed, "已取消"};
    coord->state.with([](DictationSessionState& s) { s.cancel_requested = true; });
    EXPECT_EQ(run().text, "原始转写的文字");
    EXPECT_TRUE(polish->saw_cancel.load());
}

}  // namespace
}  // namespace qm::coord::testing
