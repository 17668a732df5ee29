#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "asr/sherpa/sherpa_runtime.hpp"
#include "asr/sherpa/sherpa_test_support.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace qm::asr {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedBackend;
using testsupport::TempDir;

struct RuntimeFixture : ::testing::Test {
    TempDir t;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<SherpaOnnxRuntime> runtime = std::make_shared<SherpaOnnxRuntime>(
        backend, [this]() -> Result<fs::path> { return t.path() / "models"; });

    fs::path model_dir(std::string_view alias) const {
        return t.path() / "models" / "sherpa-onnx" / std::string(alias);
    }
    void install(std::string_view alias) { testing::make_model_folder(model_dir(alias), alias); }
};

struct Recorded {
    std::mutex m;
    std::vector<std::string> reports;
    PrepareSink sink() {
        return [this](const PrepareProgress& p) {
            std::lock_guard l(m);
            reports.push_back(prepare_progress_json(p));
        };
    }
    std::vector<std::string> take() {
        std::lock_guard l(m);
        return reports;
    }
};

TEST(PrepareProgressJson, KeysInOrderWithClampedPercentAndNullError) {
    EXPECT_EQ(prepare_progress_json(make_prepare_progress(PreparePhase::Load, "paraformer-zh", "x", 150)),
              R"({"phase":"load","modelAlias":"paraformer-zh","label":"x","percent":100.0,"error":null})");
    EXPECT_EQ(prepare_progress_json(make_prepare_progress(PreparePhase::Model, "a", "y", -3)),
              R"({"phase":"model","modelAlias":"a","label":"y","percent":0.0,"error":null})");
    EXPECT_EQ(prepare_progress_json(make_prepare_progress(PreparePhase::Failed, "a", "z", std::nullopt, "boom")),
              R"({"phase":"failed","modelAlias":"a","label":"z","percent":null,"error":"boom"})");
}

TEST_F(RuntimeFixture, FreshLoadReportsItsStagesThenFindsTheModelLoaded) {
    install("paraformer-zh");
    Recorded r;
    EXPECT_EQ(load_sherpa_model(*runtime, "paraformer-zh", r.sink()), "paraformer-zh");
    EXPECT_EQ(
        r.take(),
        (std::vector<std::string>{
            R"({"phase":"model","modelAlias":"paraformer-zh","label":"Sherpa-Onnx local model files","percent":100.0,"error":null})",
            R"({"phase":"load","modelAlias":"paraformer-zh","label":"Load Sherpa-Onnx model","percent":0.0,"error":null})",
            R"({"phase":"load","modelAlias":"paraformer-zh","label":"Load Sherpa-Onnx model","percent":100.0,"error":null})",
            R"({"phase":"finished","modelAlias":"paraformer-zh","label":"Sherpa-Onnx model ready","percent":100.0,"error":null})"}));
    Recorded again;
    runtime->last_error = "old";
    EXPECT_EQ(load_sherpa_model(*runtime, "paraformer-zh", again.sink()), "paraformer-zh");
    EXPECT_EQ(
        again.take(),
        (std::vector<std::string>{
            R"({"phase":"finished","modelAlias":"paraformer-zh","label":"Sherpa-Onnx model already loaded","percent":100.0,"error":null})"}));
    EXPECT_EQ(backend->offline_built.size(), 1u);
    EXPECT_FALSE(runtime->last_error);
    EXPECT_TRUE(runtime->last_prepare_ms);
}

TEST_F(RuntimeFixture, MissingFileFailsBeforeAnyBuildAndBecomesTheLastError) {
    Recorded r;
    auto loaded = load_sherpa_model(*runtime, "sense-voice-small-zh", r.sink());
    const std::string expected = "sherpa-onnx model file missing: model.int8.onnx. Place model files under " +
                                 model_dir("sense-voice-small-zh").string();
    EXPECT_EQ(loaded.error(), expected);
    EXPECT_TRUE(r.take().empty());
    EXPECT_EQ(runtime->last_error, expected);
    EXPECT_EQ(backend->builds_started, 0);
    EXPECT_EQ(load_sherpa_model(*runtime, "Paraformer-zh").error(), "unknown sherpa-onnx model alias: Paraformer-zh");
}

TEST_F(RuntimeFixture, ModelsOfEachKindShareTheSlotsAsTheCatalogSays) {
    for (auto a : {"sense-voice-small-zh", "paraformer-zh", "zipformer-bilingual-zh-en-streaming"}) install(a);
    ASSERT_TRUE(load_sherpa_model(*runtime, "sense-voice-small-zh"));
    ASSERT_TRUE(load_sherpa_model(*runtime, "paraformer-zh"));
    EXPECT_FALSE(sherpa_loaded_alias(*runtime, "sense-voice-small-zh"));
    EXPECT_EQ(backend->live_offline(), 1);
    ASSERT_TRUE(load_sherpa_model(*runtime, "zipformer-bilingual-zh-en-streaming"));
    EXPECT_EQ(sherpa_loaded_alias(*runtime, "paraformer-zh"), "paraformer-zh");
    EXPECT_EQ(sherpa_loaded_alias(*runtime, "zipformer-bilingual-zh-en-streaming"),
              "zipformer-bilingual-zh-en-streaming");
    release_sherpa_model(*runtime);
    EXPECT_FALSE(sherpa_loaded_alias(*runtime, "paraformer-zh"));
    EXPECT_EQ(backend->live_offline(), 0);
    EXPECT_EQ(backend->live_online(), 0);
}

TEST_F(RuntimeFixture, CancelDuringTheBuildKeepsTheSlots) {
    install("sense-voice-small-zh");
    install("paraformer-zh");
    ASSERT_TRUE(load_sherpa_model(*runtime, "sense-voice-small-zh"));
    backend->hold_builds();
    Recorded r;
    auto pending =
        std::async(std::launch::async, [&] { return load_sherpa_model(*runtime, "paraformer-zh", r.sink()); });
    ASSERT_TRUE(backend->wait_build_started(2));
    runtime->prepare_stop.request();
    backend->release_builds();
    EXPECT_EQ(pending.get().error(), "sherpa-onnx prepare cancelled");
    EXPECT_EQ(r.take().size(), 2u);  // model, load 0: no second load report, no finished
    EXPECT_EQ(sherpa_loaded_alias(*runtime, "sense-voice-small-zh"), "sense-voice-small-zh");
    EXPECT_EQ(backend->live_offline(), 1);  // the recognizer built meanwhile was dropped
    EXPECT_EQ(runtime->last_error, "sherpa-onnx prepare cancelled");
    // A cancel while nothing loads is forgotten by the next load.
    runtime->prepare_stop.request();
    EXPECT_EQ(load_sherpa_model(*runtime, "paraformer-zh"), "paraformer-zh");
}

TEST_F(RuntimeFixture, ReleaseWaitsForARunningLoadAndThenEmptiesTheSlots) {
    install("paraformer-zh");
    backend->hold_builds();
    auto load = std::async(std::launch::async, [&] { return load_sherpa_model(*runtime, "paraformer-zh"); });
    ASSERT_TRUE(backend->wait_build_started(1));
    auto release = std::async(std::launch::async, [&] { release_sherpa_model(*runtime); });
    const ScriptedBackend::ReleasedAtExit let_go{*backend};
    // The release queues behind the load, and waits there while the load runs.
    EXPECT_TRUE(testsupport::eventually([&] { return runtime->prepare_lock.waiting() == 1; }));
    EXPECT_EQ(release.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    backend->release_builds();
    EXPECT_EQ(load.get(), "paraformer-zh");
    release.get();
    EXPECT_FALSE(sherpa_loaded_alias(*runtime, "paraformer-zh"));
    EXPECT_EQ(backend->live_offline(), 0);
}

TEST_F(RuntimeFixture, WaitingLoadsRunOneAfterTheOtherAndCountTheirWait) {
    install("sense-voice-small-zh");
    install("paraformer-zh");
    backend->hold_builds();
    auto first = std::async(std::launch::async, [&] { return load_sherpa_model(*runtime, "sense-voice-small-zh"); });
    ASSERT_TRUE(backend->wait_build_started(1));
    auto second = std::async(std::launch::async, [&] { return load_sherpa_model(*runtime, "paraformer-zh"); });
    const ScriptedBackend::ReleasedAtExit let_go{*backend};
    // The second load waits for the first: 150 ms from the moment it queues, which its time has to count.
    EXPECT_TRUE(testsupport::eventually([&] { return runtime->prepare_lock.waiting() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    backend->release_builds();
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    EXPECT_EQ(sherpa_loaded_alias(*runtime, "paraformer-zh"), "paraformer-zh");
    EXPECT_GE(*runtime->last_prepare_ms, 150u);
}

TEST_F(RuntimeFixture, DeleteUnloadsAndRemovesTheFolder) {
    install("paraformer-zh");
    install("sense-voice-small-zh");
    ASSERT_TRUE(load_sherpa_model(*runtime, "paraformer-zh"));
    ASSERT_TRUE(delete_sherpa_model(*runtime, "paraformer-zh"));
    EXPECT_FALSE(sherpa_loaded_alias(*runtime, "paraformer-zh"));
    EXPECT_FALSE(fs::exists(model_dir("paraformer-zh")));
    EXPECT_TRUE(fs::exists(model_dir("sense-voice-small-zh")));
    EXPECT_TRUE(delete_sherpa_model(*runtime, "whisper-small-multi"));  // no folder: nothing to do
}

TEST_F(RuntimeFixture, OfflineTimeOutLeavesTheDecodeRunning) {
    install("paraformer-zh");
    backend->hold_decodes();
    auto r = sherpa_transcribe_offline(*runtime, "paraformer-zh", testing::tone_pcm(1000), std::nullopt,
                                       std::chrono::milliseconds(200));
    EXPECT_EQ(r.error(), "sherpa-onnx transcribe timeout");
    EXPECT_EQ(runtime->last_error, "sherpa-onnx transcribe timeout");
    EXPECT_EQ(runtime->last_audio_ms, 1000u);
    // The decode was not stopped: it ends by itself once it may, with its recognizer still alive.
    release_sherpa_model(*runtime);
    EXPECT_EQ(backend->live_offline(), 1);
    backend->release_decodes();
    EXPECT_TRUE(backend->wait_decode_finished(1));
    // The recognizer of the decode that ran on is freed once its thread lets go of it.
    EXPECT_TRUE(backend->wait_offline_freed());
    EXPECT_EQ(backend->live_offline(), 0);
}

TEST_F(RuntimeFixture, OfflineTranscriptionChecksTheKindAndPcm) {
    install("paraformer-zh");
    EXPECT_EQ(sherpa_transcribe_offline(*runtime, "zipformer-bilingual-zh-en-streaming", testing::tone_pcm(10),
                                        std::nullopt, std::chrono::seconds(30))
                  .error(),
              "sherpa-onnx model zipformer-bilingual-zh-en-streaming is online-only; use streaming API");
    auto odd = testing::tone_pcm(10);
    odd.push_back(0);
    EXPECT_EQ(sherpa_transcribe_offline(*runtime, "paraformer-zh", odd, std::nullopt, std::chrono::seconds(30)).error(),
              "PCM buffer length is not aligned to i16 samples");
    backend->offline_text.reset();
    EXPECT_EQ(sherpa_transcribe_offline(*runtime, "paraformer-zh", testing::tone_pcm(10), std::nullopt,
                                        std::chrono::seconds(30))
                  .error(),
              "sherpa-onnx returned no result");
    EXPECT_EQ(sherpa_transcribe_offline(*runtime, "paraformer-zh", {}, std::nullopt, std::chrono::seconds(30)), "");
}

}  // namespace
}  // namespace qm::asr
