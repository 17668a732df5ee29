// The local provider on the Coordinator's road with the program's own engines and the real recognizer library:
// a synthetic Paraformer model answers the text, and the delayed release frees the recognizer.
#include "coordinator/asr_wiring/provider_wiring.hpp"
#include "asr/local_engines/sherpa_and_foundry_engines.hpp"
#include "asr/sherpa/sherpa_runtime.hpp"
#include "support/coordinator_fixture.hpp"
#include "support/sherpa_models.hpp"

namespace qm::coord::testing {
namespace {

namespace fs = std::filesystem;

class SherpaLocalProviderTest : public CoordinatorTest {
protected:
    std::shared_ptr<asr::SherpaOnnxRuntime> sherpa;

    void SetUp() override {
        CoordinatorTest::SetUp();
        sherpa = std::make_shared<asr::SherpaOnnxRuntime>(
            asr::sherpa_library_backend(), [this]() -> Result<fs::path> { return dir.path() / "models"; });
        auto s = services();
        s.local_engines = std::make_shared<asr::SherpaAndFoundryEngines>();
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

}  // namespace
}  // namespace qm::coord::testing
