// The dictation hotkey while the QA panel is shown: a spoken question's start and its failure texts, the second
// press that asks for the answer, and the releases the QA road ignores.
#include "coordinator/background_tasks.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/dictation/qa_begin.hpp"
#include "support/coordinator_fixture.hpp"

namespace qm::coord::testing {
namespace {

class SignedInAccount final : public AccountServices {
public:
    std::expected<void, std::string> verify_result;
    std::vector<std::string> features;
    std::expected<void, std::string> verify_commercial_session(std::string_view feature) override {
        features.emplace_back(feature);
        return verify_result;
    }
    std::expected<void, std::string> meter_text_usage(std::string_view, std::string_view, std::uint64_t,
                                                      std::uint64_t) override {
        return {};
    }
};

// A sound system without microphones.
class NoMicrophoneHost final : public platform::AudioHost {
public:
    Result<std::vector<std::shared_ptr<platform::InputDevice>>> input_devices() override {
        return std::vector<std::shared_ptr<platform::InputDevice>>{};
    }
    std::shared_ptr<platform::InputDevice> default_input_device() override { return nullptr; }
};

std::shared_ptr<platform::AudioHost> one_second_microphone() {
    platform::WavClip clip;
    clip.config = {16000, 1, platform::SampleFormat::I16};
    clip.data.assign(32000, 0);
    return platform::wav_file_host(std::move(clip), "WAV: question.wav");
}

class QaBeginTest : public CoordinatorTest {
protected:
    std::shared_ptr<SignedInAccount> account = std::make_shared<SignedInAccount>();
    std::shared_ptr<std::vector<std::string>> errors = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::atomic<int>> finishes = std::make_shared<std::atomic<int>>(0);
    bool mic_denied = false;

    void build(std::shared_ptr<platform::AudioHost> host) {
        auto s = services();
        s.account = account;
        // The QA recorder is the real one, capturing from the test's audio host.
        s.audio_host = std::move(host);
        s.start_recorder = nullptr;
        s.microphone_consent_denied = [this] { return mic_denied; };
        s.emit_qa_error = [errors = errors](Coordinator& c, std::string text) {
            errors->push_back(text);
            report_qa_error_without_panel(c, std::move(text));
        };
        s.finish_qa_session = [finishes = finishes](Coordinator& c) -> std::expected<void, std::string> {
            ++*finishes;
            return finish_qa_session_without_panel(c);
        };
        make_coordinator(s);
        coord->qa_state.with([](QaState& q) { q.panel_visible = true; });
    }
    void TearDown() override {
        if (coord) stop_qa_recorder(*coord);
        CoordinatorTest::TearDown();
    }
    void volcengine_keys() {
        set_credentials("volcengine", {{creds::CredentialKey::VolcengineAppKey, "app"},
                                       {creds::CredentialKey::VolcengineAccessKey, "access"}});
    }
    QaPhase qa_phase() { return coord->qa_state.with([](const QaState& q) { return q.phase; }); }
    void press_and_release() {
        handle_hotkey_pressed(*coord);
        handle_hotkey_released(*coord);
        clock->advance(1s);
    }
};

TEST_F(QaBeginTest, EveryFailureEndsInItsQaErrorText) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::shared_ptr<platform::AudioHost> host;
        std::string error;
        const char* log_line;
    };
    const std::vector<Case> cases = {
        {"account refused",
         [this] { account->verify_result = std::unexpected(std::string("请先登录后再使用语音问答")); },
         one_second_microphone(), "请先登录后再使用语音问答", nullptr},
        {"keys missing", [] {}, one_second_microphone(),
         "缺少 ASR 凭据：请先在设置中填写火山引擎 ASR App Key 和 Access Key",
         "[coord] QA: active ASR credentials missing: 请先在设置中填写火山引擎 ASR App Key 和 Access Key"},
        {"microphone denied",
         [this] {
             volcengine_keys();
             mic_denied = true;
         },
         one_second_microphone(), "需要麦克风权限，当前状态: Denied",
         "[coord] QA: microphone permission gate failed: 需要麦克风权限，当前状态: Denied"},
        {"local engine fails",
         [this] {
             set_credentials("sherpa-onnx-local", {{creds::CredentialKey::AsrModel, "m"}});
             speech->sherpa_failure = "model missing";
         },
         one_second_microphone(), "ASR 初始化失败: sherpa-onnx init failed: model missing",
         "[coord] QA active ASR init failed: sherpa-onnx init failed: model missing"},
        {"no microphone", [this] { volcengine_keys(); }, std::make_shared<NoMicrophoneHost>(),
         "录音启动失败: 没有找到可用的麦克风，请接上麦克风或在设置里选择输入设备后再试。",
         "[coord] QA recorder start failed: audio engine failed: no default input device"},
        {"connection refused",
         [this] {
             volcengine_keys();
             speech->volcengine->connect_result = std::unexpected(asr::AsrError::connect("refused"));
         },
         one_second_microphone(), "ASR 连接失败: " + asr::asr_error_message(asr::AsrError::connect("refused")),
         "[coord] QA: open ASR session failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors->clear();
        account->verify_result = {};
        mic_denied = false;
        speech->sherpa_failure.reset();
        speech->volcengine = std::make_shared<ScriptedStreamingClient>();
        set_credentials("volcengine", {{creds::CredentialKey::VolcengineAppKey, std::nullopt},
                                       {creds::CredentialKey::VolcengineAccessKey, std::nullopt}});
        build(c.host);
        c.arrange();

        log::Capture capture;
        press_and_release();
        EXPECT_EQ(*errors, std::vector<std::string>{c.error});
        EXPECT_TRUE(capture.contains("[coord] QA option edge (phase=Idle)"));
        if (c.log_line) EXPECT_TRUE(capture.contains(c.log_line));
        EXPECT_EQ(account->features.back(), "qa_voice");
        // Nothing is left running: no recorder, no speech session, the QA phase back to Idle, no dictation begun.
        EXPECT_FALSE(coord->qa_recorder.copy());
        EXPECT_FALSE(coord->qa_speech_session.copy().has_value());
        EXPECT_EQ(qa_phase(), QaPhase::Idle);
        EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Error);
        EXPECT_FALSE(capture.contains("[coord] hotkey pressed"));
        EXPECT_FALSE(capture.contains("[coord] hotkey released"));
        if (std::string_view(c.name) == "no microphone" || std::string_view(c.name) == "connection refused")
            EXPECT_EQ(speech->volcengine->closes.load(), 1);
        coord.reset();
    }
}

TEST_F(QaBeginTest, FirstPressRecordsSecondAsksForTheAnswer) {
    build(one_second_microphone());
    volcengine_keys();
    log::Capture capture;
    press_and_release();
    EXPECT_TRUE(errors->empty()) << (*errors)[0];
    EXPECT_EQ(qa_phase(), QaPhase::Recording);
    EXPECT_TRUE(coord->qa_recorder.copy());
    EXPECT_TRUE(coord->qa_speech_session.copy().has_value());
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Recording);
    EXPECT_TRUE(capture.contains("[coord] QA ASR connected; flushed "));
    // The recorded audio reaches the recognizer once it is connected.
    EXPECT_TRUE(eventually([&] { return !speech->volcengine->recorded->all().empty(); }));
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);

    press_and_release();
    EXPECT_EQ(finishes->load(), 1);
    EXPECT_TRUE(capture.contains("[coord] QA option edge (phase=Recording)"));
    EXPECT_EQ(qa_phase(), QaPhase::Idle);
    EXPECT_FALSE(coord->qa_recorder.copy());

    // While the answer is being produced a press does nothing.
    coord->qa_state.with([](QaState& q) { q.phase = QaPhase::Processing; });
    press_and_release();
    EXPECT_EQ(finishes->load(), 1);
    EXPECT_TRUE(capture.contains("[coord] QA option edge (phase=Processing)"));
    EXPECT_EQ(qa_phase(), QaPhase::Processing);
    EXPECT_FALSE(capture.contains("[coord] hotkey released"));
}

TEST_F(QaBeginTest, ACancelDuringTheConnectAbortsTheQuestion) {
    build(one_second_microphone());
    volcengine_keys();
    speech->volcengine->hold_connect = true;
    std::thread edge([&] { handle_hotkey_pressed(*coord); });
    ASSERT_TRUE(eventually([&] { return speech->volcengine->connecting.load(); }));
    coord->qa_state.with([](QaState& q) { q.cancel_requested = true; });
    log::Capture capture;
    speech->volcengine->release_connect();
    edge.join();
    EXPECT_TRUE(capture.contains("[coord] QA cancel raced during open_session — aborting begin"));
    EXPECT_EQ(qa_phase(), QaPhase::Idle);
    EXPECT_FALSE(coord->qa_recorder.copy());
    EXPECT_FALSE(coord->qa_speech_session.copy().has_value());
    EXPECT_TRUE(errors->empty());
}

TEST_F(QaBeginTest, DismissingThePanelAbandonsTheQuestion) {
    build(one_second_microphone());
    volcengine_keys();
    // While recording: the recorder stops, the speech session closes and the hotkey drives dictation again.
    press_and_release();
    ASSERT_EQ(qa_phase(), QaPhase::Recording);
    ASSERT_TRUE(coord->qa_recorder.copy());
    dismiss_qa_session(*coord);
    EXPECT_EQ(qa_phase(), QaPhase::Idle);
    EXPECT_FALSE(coord->qa_recorder.copy());
    EXPECT_FALSE(coord->qa_speech_session.copy().has_value());
    EXPECT_GE(speech->volcengine->closes.load(), 1);
    EXPECT_TRUE(coord->qa_state.with([](const QaState& q) { return q.answer_stop.stop_requested(); }));
    EXPECT_FALSE(coord->qa_state.with([](const QaState& q) { return q.panel_visible; }));

    // While the question's recognizer still connects: the begin sees the dismissal and keeps nothing.
    coord->qa_state.with([](QaState& q) { q.panel_visible = true; });
    speech->volcengine = std::make_shared<ScriptedStreamingClient>();
    speech->volcengine->hold_connect = true;
    clock->advance(1s);
    std::thread edge([&] { handle_hotkey_pressed(*coord); });
    ASSERT_TRUE(eventually([&] { return speech->volcengine->connecting.load(); }));
    dismiss_qa_session(*coord);
    edge.join();
    handle_hotkey_released(*coord);
    EXPECT_EQ(qa_phase(), QaPhase::Idle);
    EXPECT_FALSE(coord->qa_recorder.copy());
    EXPECT_FALSE(coord->qa_speech_session.copy().has_value());
    EXPECT_TRUE(errors->empty()) << (*errors)[0];
}

TEST_F(QaBeginTest, AClosedPanelLeavesTheHotkeyToTheDictation) {
    build(one_second_microphone());
    coord->qa_state.with([](QaState& q) { q.panel_visible = false; });
    log::Capture capture;
    press_and_release();
    EXPECT_FALSE(capture.contains("QA option edge"));
    EXPECT_TRUE(capture.contains("[coord] hotkey pressed (mode=Toggle, phase=Idle)"));
    EXPECT_TRUE(eventually([&] { return capture.contains("[coord] background hotkey begin_session failed"); }));
}

}  // namespace
}  // namespace qm::coord::testing
