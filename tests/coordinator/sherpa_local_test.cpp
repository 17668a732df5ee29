// The local provider on the Coordinator's road with the program's own engines and the real recognizer library:
// a synthetic Paraformer model answers the text, the delayed release frees the recognizer, and a start whose chosen
// model is gone is refused before anything records.
#include "coordinator/asr_wiring/provider_wiring.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/dictation/qa_begin.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "asr/local_engines/sherpa_and_foundry_engines.hpp"
#include "asr/sherpa/sherpa_runtime.hpp"
#include "support/coordinator_fixture.hpp"
#include "support/sherpa_models.hpp"

namespace qm::coord::testing {
namespace {

namespace fs = std::filesystem;

class AcceptingAccount final : public AccountServices {
public:
    std::expected<void, std::string> verify_commercial_session(std::string_view) override { return {}; }
    std::expected<void, std::string> meter_text_usage(std::string_view, std::string_view, std::uint64_t,
                                                      std::uint64_t) override {
        return {};
    }
};

class SherpaLocalProviderTest : public CoordinatorTest {
protected:
    std::shared_ptr<asr::SherpaOnnxRuntime> sherpa;

    void SetUp() override {
        CoordinatorTest::SetUp();
        sherpa = std::make_shared<asr::SherpaOnnxRuntime>(
            asr::sherpa_library_backend(), [this]() -> Result<fs::path> { return dir.path() / "models"; });
        auto s = services();
        s.local_engines = std::make_shared<asr::SherpaAndFoundryEngines>();
        s.account = std::make_shared<AcceptingAccount>();
        coord = init_coordinator(nullptr, sherpa, std::move(s));
        ASSERT_TRUE(testsupport::make_synthetic_model(
            "paraformer", dir.path() / "models" / "sherpa-onnx" / "paraformer-zh", "术后注意防晒"));
        change_prefs([](prefs::Preferences& p) {
            p.sherpaOnnxModel = "paraformer-zh";
            p.sherpaOnnxKeepLoadedSecs = 120;
        });
    }
};

TEST_F(SherpaLocalProviderTest, ADictationTranscribesLocallyAndTheModelIsReleasedAfterTheDelay) {
    auto opened = open_asr_provider(*coord, "sherpa-onnx-local");
    ASSERT_TRUE(opened) << opened.error();
    auto& provider = std::get<SherpaLocalProvider>(*opened);
    std::vector<std::uint8_t> pcm(32000 * 2, 0);
    for (std::size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = (i / 64) % 2 ? 0x10 : 0xf0;
    provider.session->sink()->push(pcm);
    EXPECT_EQ(provider.session->transcribe(std::chrono::seconds(30)), "术后注意防晒");
    EXPECT_EQ(asr::sherpa_loaded_alias(*sherpa, "paraformer-zh"), "paraformer-zh");

    coord->state.with([](DictationSessionState& s) { s.session_id = "d1"; });
    schedule_sherpa_release(*coord, ReleaseOwner{ReleaseKind::Dictation, "d1"});
    advance(119s);
    EXPECT_TRUE(coord->timers().wait_idle());
    EXPECT_TRUE(asr::sherpa_loaded_alias(*sherpa, "paraformer-zh"));
    advance(1s);
    EXPECT_TRUE(eventually([&] { return !asr::sherpa_loaded_alias(*sherpa, "paraformer-zh"); }));
}

TEST_F(SherpaLocalProviderTest, AMissingStreamingModelFailsTheStartWithTheInitText) {
    change_prefs([](prefs::Preferences& p) { p.sherpaOnnxModel = "zipformer-bilingual-zh-en-streaming"; });
    auto opened = open_asr_provider(*coord, "sherpa-onnx-local");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with(
        "sherpa-onnx init failed: sherpa-onnx model file missing: encoder-epoch-99-avg-1.int8.onnx. Place model files under "))
        << opened.error();
}

// The model chosen for the local engine was deleted (or lost a file) after it was chosen: a dictation and a spoken
// QA question are refused at once with a sentence that says what to do, and nothing records; a complete model
// starts the recording as before.
TEST_F(SherpaLocalProviderTest, AStartWhoseChosenModelIsGoneIsRefusedBeforeAnythingRecords) {
    set_credentials("sherpa-onnx-local", {{creds::CredentialKey::AsrModel, "paraformer-zh"}});
    const fs::path model = dir.path() / "models" / "sherpa-onnx" / "paraformer-zh";
    const std::string refused =
        "所选的本地模型“Paraformer (zh)”还没有下载或文件不全，请先在“本地模型”里下载它，或在 AI 服务 / 语音识别服务里"
        "选择其他模型。";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool starts;
    };
    const Case cases[] = {
        {"complete", [] {}, true},
        {"a file lost", [&] { fs::remove(model / "tokens.txt"); }, false},
        // A model held loaded needs no files.
        {"loaded, then its folder deleted",
         [&] {
             fs::remove_all(model);
             ASSERT_TRUE(testsupport::make_synthetic_model("paraformer", model, "术后注意防晒"));
             auto opened = open_asr_provider(*coord, "sherpa-onnx-local");
             ASSERT_TRUE(opened) << opened.error();
             auto& provider = std::get<SherpaLocalProvider>(*opened);
             provider.session->sink()->push(std::vector<std::uint8_t>(32000, 0));
             ASSERT_TRUE(provider.session->transcribe(std::chrono::seconds(30)).has_value());
             fs::remove_all(model);
         },
         true},
        {"released, folder deleted", [&] { asr::release_sherpa_model(*sherpa); }, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        tc.arrange();
        const std::size_t before = recorders->count();
        log::Capture capture;
        const TextStatus started = begin_dictation_session(*coord);
        if (tc.starts) {
            EXPECT_TRUE(started.has_value()) << started.error();
            EXPECT_EQ(recorders->count(), before + 1);
            EXPECT_EQ(coord->dictation_phase(), DictationPhase::Listening);
            const SessionId session = coord->state.copy().session_id;
            stop_session_recorder(*coord, session);
            if (auto opened = take_asr_session(*coord, session)) close_asr_session(*opened);
            coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Idle; });
            continue;
        }
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), refused);
        EXPECT_TRUE(capture.contains("sherpa-onnx model file missing: ")) << "the log keeps the engine's words";
        EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
        EXPECT_FALSE(coord->speech_session.session().has_value());

        // The same for a spoken question of the QA panel.
        coord->qa_state.with([](QaState& q) { q.panel_visible = true; });
        run_qa_begin(*coord);
        EXPECT_TRUE(capture.contains("[coord] QA: local ASR engine gate failed: " + refused));
        EXPECT_EQ(coord->qa_state.with([](const QaState& q) { return q.phase; }), QaPhase::Idle);
        EXPECT_FALSE(coord->qa_speech_session.copy().has_value());
        EXPECT_EQ(recorders->count(), before) << "a recording started";
    }
}

}  // namespace
}  // namespace qm::coord::testing
