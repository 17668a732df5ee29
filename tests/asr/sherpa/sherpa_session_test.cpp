#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "asr/local_engines/sherpa_and_foundry_engines.hpp"
#include "asr/sherpa/sherpa_buffered_session.hpp"
#include "asr/sherpa/sherpa_streaming_session.hpp"
#include "asr/sherpa/sherpa_test_support.hpp"
#include "core/program_owners.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace qm::asr {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedBackend;
using testsupport::TempDir;

constexpr auto kLimit = std::chrono::seconds(30);
constexpr std::string_view kStreaming = "zipformer-bilingual-zh-en-streaming";

struct SessionFixture : ::testing::Test {
    TempDir t;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<SherpaOnnxRuntime> runtime = std::make_shared<SherpaOnnxRuntime>(
        backend, [this]() -> Result<fs::path> { return t.path() / "models"; });
    std::mutex m;
    std::vector<std::string> partials;

    void install(std::string_view alias) {
        testing::make_model_folder(t.path() / "models" / "sherpa-onnx" / std::string(alias), alias);
    }
    PartialTextCallback recorder() {
        return [this](std::string piece) {
            std::lock_guard l(m);
            partials.push_back(std::move(piece));
        };
    }
    std::shared_ptr<SherpaSession> open(std::string_view alias, std::optional<std::string> hint = std::nullopt) {
        auto s = SherpaSession::start(runtime, std::string(alias), hint, recorder());
        EXPECT_TRUE(s) << (s ? "" : s.error());
        return s ? *s : nullptr;
    }
};

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string n;
        std::getline(in, n);
        names.push_back(n);
    }
    return names;
}

TEST_F(SessionFixture, StreamingReportsOnlyTheNewCharactersAndJoinsSegments) {
    install(kStreaming);
    backend->online_steps = {{"你", false}, {"你好", false}, {"你好世界", true}, {"  ", false},
                             {"他说", false}, {"她说", false}};
    auto s = open(kStreaming);
    ASSERT_NE(std::dynamic_pointer_cast<SherpaStreamingSession>(s), nullptr);
    const auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "wordlark-sherpa"), names.end());
    for (int i = 0; i < 5; ++i) s->push(testing::tone_pcm(100));
    s->push({});  // an empty chunk sends nothing
    auto done = s->transcribe(kLimit);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->text, "你好世界 她说");
    EXPECT_EQ(done->audio_ms, 500u);
    EXPECT_EQ(partials, (std::vector<std::string>{"你", "好", "世界", "他说", "她说"}));
    EXPECT_EQ(runtime->last_audio_ms, 500u);
    EXPECT_FALSE(runtime->last_error);
    // Finished: a second finish has nothing left.
    EXPECT_EQ(s->transcribe(kLimit), (SherpaTranscript{"", 0}));
}

TEST_F(SessionFixture, StreamingOddChunkEndsTheWorkerWithItsError) {
    install(kStreaming);
    auto s = open(kStreaming);
    auto odd = testing::tone_pcm(10);
    odd.push_back(1);
    s->push(odd);
    EXPECT_EQ(s->transcribe(kLimit).error(), "PCM buffer length is not aligned to i16 samples");
    EXPECT_EQ(runtime->last_error, "PCM buffer length is not aligned to i16 samples");
}

// A worker that ends abnormally (here its partial-text callback throws) still answers the finish, with the fault.
TEST_F(SessionFixture, StreamingWorkerThatEndsAbnormallyFailsTheFinishWithItsFault) {
    install(kStreaming);
    backend->online_steps = {{"你", false}};
    auto s = SherpaSession::start(runtime, std::string(kStreaming), std::nullopt,
                                  [](std::string) { throw std::runtime_error("callback broke"); });
    ASSERT_TRUE(s);
    (*s)->push(testing::tone_pcm(100));
    EXPECT_EQ((*s)->transcribe(kLimit).error(), "sherpa-onnx streaming join failed: callback broke");
    EXPECT_EQ(runtime->last_error, "sherpa-onnx streaming join failed: callback broke");
}

TEST_F(SessionFixture, StreamingStopJoinsTheWorkerAndLaterPushesSendNothing) {
    install(kStreaming);
    backend->online_steps = {{"你", false}};
    auto s = open(kStreaming);
    s->push(testing::tone_pcm(100));
    s->stop();
    s->push(testing::tone_pcm(100));
    EXPECT_EQ(s->transcribe(kLimit), (SherpaTranscript{"", 0}));
    EXPECT_TRUE(runtime->prepare_stop.requested());  // a load under way for the session gives up
    const auto names = thread_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "wordlark-sherpa"), names.end());
}

TEST_F(SessionFixture, StreamingOpenFailsAtOnceWhenTheModelIsMissing) {
    auto s = SherpaSession::start(runtime, std::string(kStreaming), std::nullopt, {});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("sherpa-onnx model file missing: encoder-epoch-99-avg-1.int8.onnx"));
}

TEST_F(SessionFixture, BufferedSessionDecodesAtTheEndWithTheNormalizedHint) {
    install("sense-voice-small-zh");
    auto s = open("sense-voice-small-zh", std::string(" EN "));
    ASSERT_NE(std::dynamic_pointer_cast<SherpaBufferedSession>(s), nullptr);
    EXPECT_EQ(s->hint(), "en");
    EXPECT_EQ(s->transcribe(kLimit), (SherpaTranscript{"", 0}));  // no audio: nothing is loaded
    EXPECT_EQ(backend->builds_started, 0);
    s->push(std::vector<std::uint8_t>(32000, 0));
    auto done = s->transcribe(kLimit);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, (SherpaTranscript{"你好世界", 1000}));
    ASSERT_EQ(backend->languages_seen.size(), 1u);
    EXPECT_EQ(backend->languages_seen[0], "en");
}

TEST_F(SessionFixture, BufferedSessionOfAMissingModelOpensAndFailsAtTheEnd) {
    auto s = open("paraformer-zh");
    s->push(testing::tone_pcm(100));
    EXPECT_TRUE(s->transcribe(kLimit).error().starts_with("sherpa-onnx model file missing: model.int8.onnx"));
    auto unknown = open("nope");
    unknown->push(testing::tone_pcm(100));
    EXPECT_EQ(unknown->transcribe(kLimit).error(), "unknown sherpa-onnx model alias: nope");
}

TEST_F(SessionFixture, CancelDuringABufferedFinishAnswersCancelled) {
    install("paraformer-zh");
    backend->hold_decodes();
    auto s = open("paraformer-zh");
    s->push(testing::tone_pcm(200));
    auto finish = std::async(std::launch::async, [&] { return s->transcribe(kLimit); });
    const ScriptedBackend::ReleasedAtExit let_go{*backend};
    EXPECT_TRUE(backend->wait_decode_started(1));  // the cancel comes while the decode runs
    s->stop();
    backend->release_decodes();
    EXPECT_EQ(finish.get().error(), "sherpa-onnx transcription cancelled");
    EXPECT_EQ(s->transcribe(kLimit), (SherpaTranscript{"", 0}));
}

TEST_F(SessionFixture, StreamingTimeoutLetsTheWorkerGo) {
    install(kStreaming);
    backend->online_steps = {{"你", false}};
    std::promise<void> gate;
    auto gate_future = gate.get_future().share();
    auto s = SherpaSession::start(runtime, std::string(kStreaming), std::nullopt,
                                  [gate_future](std::string) { gate_future.wait(); });
    ASSERT_TRUE(s);
    (*s)->push(testing::tone_pcm(100));  // the worker blocks in the callback
    auto r = (*s)->transcribe(std::chrono::milliseconds(200));
    EXPECT_EQ(r.error(), "sherpa-onnx streaming transcribe timeout");
    EXPECT_EQ(runtime->last_error, "sherpa-onnx streaming transcribe timeout");
    // Let go, but not on its own: the end of the program waits for the worker while it runs.
    auto waited_for = [] {
        const auto owners = program_owners().names();
        return std::find(owners.begin(), owners.end(), "sherpa streaming worker") != owners.end();
    };
    EXPECT_TRUE(waited_for());
    gate.set_value();
    EXPECT_TRUE(testsupport::eventually([&] { return !waited_for(); }, std::chrono::seconds(10)));
    // The worker's thread ends once the callback lets it go.
    EXPECT_TRUE(testsupport::eventually([] {
        const auto names = thread_names();
        return std::find(names.begin(), names.end(), "wordlark-sherpa") == names.end();
    }, std::chrono::seconds(10))) << ::testing::PrintToString(thread_names());
}

TEST_F(SessionFixture, TheEngineSeamFeedsAndFinishesTheSession) {
    install("paraformer-zh");
    SherpaAndFoundryEngines engines;
    std::vector<std::string> tokens;
    auto session = engines.start_sherpa_streaming("paraformer-zh", std::nullopt, runtime,
                                                  [&](std::string t) { tokens.push_back(t); });
    ASSERT_TRUE(session);
    (*session)->sink()->push(testing::tone_pcm(300));
    EXPECT_EQ((*session)->transcribe(kLimit), "你好世界");
    engines.release_sherpa_model(runtime);
    EXPECT_EQ(backend->live_offline(), 0);
}

}  // namespace
}  // namespace qm::asr

namespace qm::asr {
namespace {

// The real library on the synthetic models, through the program's sessions.
struct RealModelSessions : ::testing::Test {
    testsupport::TempDir t;
    std::shared_ptr<SherpaOnnxRuntime> runtime = std::make_shared<SherpaOnnxRuntime>(
        sherpa_library_backend(), [this]() -> Result<std::filesystem::path> { return t.path(); });
    std::filesystem::path folder(std::string_view alias) const { return t.path() / "sherpa-onnx" / std::string(alias); }
};

TEST_F(RealModelSessions, StreamingModelReportsTheTextAsItGrows) {
    ASSERT_TRUE(testsupport::make_synthetic_model("streaming", folder(kStreaming), "你好世界"));
    std::mutex m;
    std::vector<std::string> partials;
    auto s = SherpaSession::start(runtime, std::string(kStreaming), std::nullopt, [&](std::string piece) {
        std::lock_guard l(m);
        partials.push_back(piece);
    });
    ASSERT_TRUE(s) << s.error();
    const auto pcm = testing::tone_pcm(1500);
    for (std::size_t off = 0; off < pcm.size(); off += 3200)
        (*s)->push(std::span(pcm).subspan(off, std::min<std::size_t>(3200, pcm.size() - off)));
    auto done = (*s)->transcribe(std::chrono::seconds(30));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, (SherpaTranscript{"你好世界", 1500}));
    std::lock_guard l(m);
    EXPECT_EQ(partials, (std::vector<std::string>{"你", "好", "世", "界"}));
}

TEST_F(RealModelSessions, BufferedModelsDecodeWholeRecordings) {
    ASSERT_TRUE(testsupport::make_synthetic_model("paraformer", folder("paraformer-zh"), "光子嫩肤"));
    ASSERT_TRUE(testsupport::make_synthetic_model("sense-voice", folder("sense-voice-small-zh"), "热玛吉"));
    for (auto [alias, text] : {std::pair{"paraformer-zh", "光子嫩肤"}, std::pair{"sense-voice-small-zh", "热玛吉"}}) {
        auto s = SherpaSession::start(runtime, alias, std::string("zh"), {});
        ASSERT_TRUE(s);
        (*s)->push(testing::tone_pcm(5000));
        EXPECT_EQ((*s)->transcribe(std::chrono::seconds(30)), (SherpaTranscript{text, 5000})) << alias;
    }
    // Both are offline models: the second replaced the first in the offline slot.
    EXPECT_FALSE(sherpa_loaded_alias(*runtime, "paraformer-zh"));
    EXPECT_EQ(sherpa_loaded_alias(*runtime, "sense-voice-small-zh"), "sense-voice-small-zh");
}

}  // namespace
}  // namespace qm::asr
