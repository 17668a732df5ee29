// The dictation commands through the dispatcher: start, stop and the translation stop answer null or the
// dictation's own text; cancel and the window's key events reach the cancel of the dictation.
#include "commands/dictation_commands.hpp"
#include "commands/hotkey_commands.hpp"
#include "commands_fixture.hpp"
#include "coordinator/coordinator_hotkeys.hpp"

namespace qm::commands::testing {
namespace {

// A dictation control with fixed answers, for the texts the commands pass on unchanged.
class FixedDictation final : public coord::DictationControl {
public:
    std::expected<void, std::string> start_result;
    std::expected<void, std::string> stop_result;
    std::expected<void, std::string> start() override { return start_result; }
    std::expected<void, std::string> stop() override { return stop_result; }
    void cancel() override {}
};

class DictationCommandsTest : public CommandsTest {
protected:
    void start_app(coord::CoordinatorServices s) {
        start(std::move(s));
        hotkeys = coord::install_global_hotkeys(*coord);
        app->app.manage(hotkeys);
        add_hotkey_commands(table);
        add_dictation_commands(table);
    }
    void set_phase(coord::DictationPhase phase) {
        coord->state.with([&](coord::DictationSessionState& s) {
            s.phase = phase;
            s.session_id = "s1";
        });
    }
    coord::DictationSessionState state() { return coord->state.copy(); }
    std::shared_ptr<hotkeys::HotkeyService> hotkeys;
};

TEST_F(DictationCommandsTest, AnswersPassTheDictationsTextsOnUnchanged) {
    auto fixed = std::make_shared<FixedDictation>();
    auto s = services();
    s.dictation = fixed;
    start_app(s);
    EXPECT_EQ(call("start_dictation", nlohmann::json::object()), ok("null"));
    EXPECT_EQ(call("stop_dictation", nlohmann::json::object()), ok("null"));

    fixed->start_result = std::unexpected(std::string("请先在设置中填写火山引擎 ASR App Key 和 Access Key"));
    fixed->stop_result = std::unexpected(std::string("识别失败：网络异常"));
    EXPECT_EQ(call("start_dictation", nlohmann::json::object()),
              rejected("请先在设置中填写火山引擎 ASR App Key 和 Access Key"));
    EXPECT_EQ(call("stop_dictation", nlohmann::json::object()), rejected("识别失败：网络异常"));
    EXPECT_EQ(call("stop_dictation_with_translation", nlohmann::json::object()), rejected("识别失败：网络异常"));
}

TEST_F(DictationCommandsTest, StopQueuesInStartingAndDoesNothingInIdle) {
    start_app(services());
    log::Capture capture;
    EXPECT_EQ(call("stop_dictation", nlohmann::json::object()), ok("null"));
    EXPECT_FALSE(state().pending_stop);
    EXPECT_EQ(state().phase, coord::DictationPhase::Idle);
    EXPECT_FALSE(capture.contains("queued"));

    set_phase(coord::DictationPhase::Starting);
    EXPECT_EQ(call("stop_dictation", nlohmann::json::object()), ok("null"));
    EXPECT_TRUE(state().pending_stop);
    EXPECT_TRUE(capture.contains("[coord] manual stop during Starting — queued"));
}

TEST_F(DictationCommandsTest, TranslationStopSetsTheFlagOnlyWhileADictationRuns) {
    start_app(services());
    log::Capture capture;
    EXPECT_EQ(call("stop_dictation_with_translation", nlohmann::json::object()), ok("null"));
    EXPECT_FALSE(coord->translation.load());
    EXPECT_FALSE(capture.contains("translation modifier"));

    set_phase(coord::DictationPhase::Starting);
    EXPECT_EQ(call("stop_dictation_with_translation", nlohmann::json::object()), ok("null"));
    EXPECT_TRUE(coord->translation.load());
    EXPECT_TRUE(capture.contains("[coord] translation modifier seen during Starting"));
    EXPECT_TRUE(state().pending_stop);
}

TEST_F(DictationCommandsTest, CancelAndEscapeReachTheDictation) {
    start_app(services());
    log::Capture capture;
    EXPECT_EQ(call("cancel_dictation", nlohmann::json::object()), ok("null"));
    EXPECT_FALSE(capture.contains("session cancelled"));

    set_phase(coord::DictationPhase::Listening);
    ASSERT_EQ(coord->ai_task.begin(), 1u);
    EXPECT_EQ(call("cancel_dictation", nlohmann::json::object()), ok("null"));
    EXPECT_EQ(state().phase, coord::DictationPhase::Idle);
    EXPECT_TRUE(state().cancel_requested);
    EXPECT_FALSE(coord->ai_task.running());
    EXPECT_EQ(coord->ai_task.generation(), 2u);
    EXPECT_TRUE(capture.contains("[coord] session cancelled (was Listening)"));

    set_phase(coord::DictationPhase::Starting);
    const nlohmann::json escape = {{"eventType", "keydown"}, {"key", "Escape"}, {"code", "Escape"}, {"repeat", false}};
    EXPECT_EQ(call("handle_window_hotkey_event", escape), ok("null"));
    EXPECT_EQ(state().phase, coord::DictationPhase::Idle);
    EXPECT_TRUE(capture.contains("[coord] session cancelled (was Starting)"));

    EXPECT_EQ(call("handle_window_hotkey_event", {{"eventType", "keydown"}, {"key", "Escape"}, {"code", "Escape"}}),
              rejected("invalid args `repeat` for command `handle_window_hotkey_event`: command "
                       "handle_window_hotkey_event missing required key repeat"));
}

TEST_F(DictationCommandsTest, WithoutTheCoordinatorTheCallIsRejected) {
    start(services(), /*manage=*/false);
    add_dictation_commands(table);
    EXPECT_EQ(call("start_dictation", nlohmann::json::object()),
              rejected("state not managed for field `coord` on command `start_dictation`. Register it with "
                       "`framework::Builder::manage` when the application is assembled"));
}

}  // namespace
}  // namespace qm::commands::testing
