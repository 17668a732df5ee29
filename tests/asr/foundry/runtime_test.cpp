// The Foundry Local runtime on the stand-in core library, loaded through the platform loader: the prepare reports
// and their percent sequence, the one-loaded-model rule, a failed switch restoring the previous model, cancel at the
// checkpoints, release and the model folder; and the transcription through a temporary WAV file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "asr/foundry/foundry_provider.hpp"
#include "asr/foundry/foundry_test_support.hpp"
#include "support/eventually.hpp"

namespace qm {
namespace {

using namespace testsupport;
using asr::foundry::FoundryRuntimeSource;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Report {
    asr::PreparePhase phase;
    std::string label;
    double percent;
    bool operator==(const Report&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << static_cast<int>(r.phase) << " " << r.label << " " << r.percent;
}

class FoundryRuntimeTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<asr::FoundryLocalRuntime> rt = make_runtime(dir.path());
    std::mutex mutex;
    std::vector<Report> reports;

    void SetUp() override { install_fake_runtime(dir.path()); }
    asr::PrepareSink sink() {
        return [this](const asr::PrepareProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back({p.phase, p.label, p.percent.value_or(-1)});
        };
    }
    Result<asr::FoundryLoadedModel> prepare(const std::string& alias) {
        asr::FoundryOperation op(*rt);
        return asr::prepare_foundry_model(*rt, alias, sink(), FoundryRuntimeSource::Auto);
    }
    std::vector<std::string> commands_after(std::size_t skip) {
        auto all = fake_commands(dir.path());
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
    }
    asr::FoundryProvider session(std::string alias = "whisper-small") {
        asr::FoundryProvider p;
        p.runtime = rt;
        p.model_alias = std::move(alias);
        p.runtime_source = "auto";
        return p;
    }
    std::size_t wav_count() {
        const fs::path folder = dir.path() / "tmp" / "Wordlark" / "foundry-local-asr";
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
};

using P = asr::PreparePhase;

TEST_F(FoundryRuntimeTest, PreparationReportsItsStagesInOrder) {
    auto loaded = prepare("whisper-small");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().full_text();
    EXPECT_EQ(loaded->model_id, "whisper-small-generic-cpu:1");
    const std::vector<Report> expected = {
        {P::Runtime, "Foundry Local 运行组件已下载", 100},
        {P::Runtime, "Foundry Local runtime components", 0},
        {P::Runtime, "Foundry Local runtime component: CPUExecutionProvider", 50},
        {P::Runtime, "Foundry Local runtime component: CPUExecutionProvider", 100},
        {P::Runtime, "Foundry Local runtime components", 100},
        {P::Model, "Whisper Small", 0},
        {P::Model, "Whisper Small", 0},
        {P::Model, "Whisper Small", 37.5},
        {P::Model, "Whisper Small", 100},
        {P::Model, "Whisper Small", 100},
        {P::Load, "Whisper Small", 0},
        {P::Load, "Whisper Small", 100},
        {P::Finished, "Whisper Small ready", 100},
    };
    EXPECT_EQ(reports, expected);
    // The client is made once with the program's folders and the platform's core library.
    const auto calls = fake_calls(dir.path());
    ASSERT_FALSE(calls.empty());
    auto init = nlohmann::json::parse(calls[0].substr(calls[0].find(' ') + 1));
    EXPECT_EQ(init["Params"]["AppName"], "wordlark");
    EXPECT_EQ(init["Params"]["Bootstrap"], "false");
    EXPECT_EQ(init["Params"]["ModelCacheDir"], (dir.path() / "foundry-local").string());
    EXPECT_EQ(init["Params"]["FoundryLocalCorePath"],
              asr::foundry::foundry_core_library_path(dir.path() / "foundry-local" / "runtime").string());

    // The same alias again: one report, no native command.
    reports.clear();
    const auto before = fake_calls(dir.path()).size();
    rt->prepare_stop.request();
    ASSERT_TRUE(prepare("whisper-small").has_value());
    EXPECT_EQ(reports, (std::vector<Report>{{P::Finished, "Foundry model already loaded", 100}}));
    EXPECT_EQ(fake_calls(dir.path()).size(), before);
}

TEST_F(FoundryRuntimeTest, ACachedModelIsNotDownloadedAgain) {
    fake_control(dir.path(), R"({"cached": ["whisper-tiny-generic-cpu:1"]})");
    ASSERT_TRUE(prepare("whisper-tiny").has_value());
    EXPECT_EQ(std::count(reports.begin(), reports.end(), Report{P::Model, "Whisper Tiny already downloaded", 100}), 1);
    for (const auto& c : fake_commands(dir.path())) EXPECT_NE(c, "download_model");
}

TEST_F(FoundryRuntimeTest, SwitchingUnloadsBeforeLoadingAndAFailedSwitchRestoresThePrevious) {
    ASSERT_TRUE(prepare("whisper-small").has_value());
    auto skip = fake_commands(dir.path()).size();
    ASSERT_TRUE(prepare("whisper-base").has_value());
    auto cmds = commands_after(skip);
    auto unload = std::find(cmds.begin(), cmds.end(), "unload_model");
    auto load = std::find(cmds.begin(), cmds.end(), "load_model");
    ASSERT_NE(unload, cmds.end());
    EXPECT_LT(unload, load);  // the stand-in refuses a second model anyway
    EXPECT_EQ(rt->loaded_model()->alias, "whisper-base");

    // The new model fails to load: the previous one is loaded again and the load error is reported.
    fake_control(dir.path(), R"({"fail_for": {"load_model": {"whisper-medium-generic-cpu:1": "bad model"}}})");
    skip = fake_commands(dir.path()).size();
    auto failed = prepare("whisper-medium");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().full_text(), "load Foundry model whisper-medium: bad model");
    ASSERT_TRUE(rt->loaded_model().has_value());
    EXPECT_EQ(rt->loaded_model()->alias, "whisper-base");
    cmds = commands_after(skip);
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(cmds.end() - 3, cmds.end()),
              (std::vector<std::string>{"unload_model", "load_model", "load_model"}));
    EXPECT_TRUE(fake_calls(dir.path()).back().find("whisper-base-generic-cpu:1") != std::string::npos);
}

TEST_F(FoundryRuntimeTest, AFailedRestoreNamesBothFailures) {
    ASSERT_TRUE(prepare("whisper-small").has_value());
    fake_control(dir.path(), R"({"fail": {"load_model": "no memory"}})");
    auto failed = prepare("whisper-medium");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().full_text(),
              "prepare Foundry model whisper-medium failed; also failed to restore previous Foundry model "
              "whisper-small-generic-cpu:1: restore Foundry model whisper-small-generic-cpu:1: no memory: "
              "load Foundry model whisper-medium: no memory");
    EXPECT_FALSE(rt->loaded_model().has_value());
}

TEST_F(FoundryRuntimeTest, CancelStopsAtTheCheckpoints) {
    // Set before the preparation: nothing native happens, nothing loaded changes.
    ASSERT_TRUE(prepare("whisper-small").has_value());
    const auto skip = fake_commands(dir.path()).size();
    rt->prepare_stop.request();
    auto cancelled = prepare("whisper-base");
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().full_text(), "Foundry Local Whisper prepare cancelled");
    EXPECT_TRUE(commands_after(skip).empty());
    EXPECT_EQ(rt->loaded_model()->alias, "whisper-small");

    // Set while the model downloads: the download ends, the next check stops the preparation before any unload.
    rt->prepare_stop.rearm();
    std::future<Result<asr::FoundryLoadedModel>> running;  // waited for after its held command was let go
    {
        HeldCommand download(dir.path(), "download_model");
        running = std::async(std::launch::async, [&] { return prepare("whisper-base"); });
        ASSERT_TRUE(eventually([&] {
            auto c = fake_commands(dir.path());
            return !c.empty() && c.back() == "download_model";
        }));
        rt->prepare_stop.request();
    }
    auto result = running.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().full_text(), "Foundry Local Whisper prepare cancelled");
    auto after = commands_after(skip);
    EXPECT_EQ(std::count(after.begin(), after.end(), "unload_model"), 0);
    EXPECT_EQ(rt->loaded_model()->alias, "whisper-small");

    // Set while the new model loads (after the previous one was unloaded): the new one is unloaded again and the
    // previous one comes back.
    rt->prepare_stop.rearm();
    {
        HeldCommand load(dir.path(), "load_model");
        running = std::async(std::launch::async, [&] { return prepare("whisper-base"); });
        ASSERT_TRUE(eventually([&] {
            auto c = fake_commands(dir.path());
            return std::count(c.begin(), c.end(), "unload_model") >= 1 && c.back() == "load_model";
        }));
        rt->prepare_stop.request();
    }
    result = running.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().full_text(), "Foundry Local Whisper prepare cancelled");
    EXPECT_EQ(rt->loaded_model()->alias, "whisper-small");
    auto tail = commands_after(skip);
    ASSERT_GE(tail.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(tail.end() - 6, tail.end()),
              (std::vector<std::string>{"unload_model", "load_model", "returned", "unload_model", "load_model",
                                        "returned"}));
}

TEST_F(FoundryRuntimeTest, WithoutThePlatformCoreLibraryPreparationFailsWithTheChain) {
    fs::remove(asr::foundry::foundry_core_library_path(dir.path() / "foundry-local" / "runtime"));
    auto failed = prepare("whisper-small");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().full_text(),
              "initialize Foundry Local manager: Foundry Local core library not found in the runtime folder");
}

TEST_F(FoundryRuntimeTest, ReleaseAndModelFolder) {
    // No client yet: the folder is the model cache root, and no client is made.
    auto root = asr::foundry_model_dir(*rt, "whisper-small");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(*root, dir.path() / "foundry-local");
    EXPECT_EQ(rt->client(), nullptr);
    ASSERT_TRUE(asr::release_foundry_model(*rt).has_value());  // nothing loaded: nothing to do

    ASSERT_TRUE(prepare("whisper-small").has_value());
    auto folder = asr::foundry_model_dir(*rt, "whisper-small");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, dir.path() / "foundry-local" / "models" / "whisper-small-generic-cpu:1");

    fake_control(dir.path(), R"({"fail": {"unload_model": "busy"}})");
    auto kept = asr::release_foundry_model(*rt);
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error().full_text(), "unload Foundry model whisper-small-generic-cpu:1: busy");
    EXPECT_TRUE(rt->loaded_model().has_value());
    fake_control(dir.path(), "{}");
    ASSERT_TRUE(asr::release_foundry_model(*rt).has_value());
    EXPECT_FALSE(rt->loaded_model().has_value());
}

TEST_F(FoundryRuntimeTest, TranscriptionWritesTheWavReturnsTheTextAndDeletesTheFile) {
    auto s = session();
    s.language = "  en ";
    std::vector<std::uint8_t> pcm(32000, 0);
    s.audio->push(pcm);
    auto t = asr::foundry::foundry_transcribe(s, 30s);
    ASSERT_TRUE(t.has_value()) << t.error().full_text();
    EXPECT_EQ(t->text, "fake transcript");
    EXPECT_EQ(t->audio_ms, 1000u);
    EXPECT_EQ(wav_count(), 0u);
    EXPECT_EQ(s.audio->size(), 0u);
    const auto calls = fake_calls(dir.path());
    const std::string& last = calls.back();
    ASSERT_TRUE(last.starts_with("audio_transcribe "));
    auto outer = nlohmann::json::parse(last.substr(last.find(' ') + 1));
    auto inner = nlohmann::json::parse(outer["Params"]["OpenAICreateRequest"].get<std::string>());
    EXPECT_EQ(inner["Model"], "whisper-small-generic-cpu:1");
    EXPECT_EQ(inner["Language"], "en");
    EXPECT_TRUE(fs::path(inner["FileName"].get<std::string>()).filename().string().starts_with("foundry-whisper-"));

    // No hint: no Language key; 31999 bytes last 999 ms.
    s.language = "   ";
    s.audio->push(std::vector<std::uint8_t>(31999, 1));
    auto again = asr::foundry::foundry_transcribe(s, 30s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->audio_ms, 999u);
    const auto c2 = fake_calls(dir.path()).back();
    EXPECT_FALSE(
        nlohmann::json::parse(
            nlohmann::json::parse(c2.substr(c2.find(' ') + 1))["Params"]["OpenAICreateRequest"].get<std::string>())
            .contains("Language"));

    // Nothing recorded: empty text, no file, no native call.
    const auto n = fake_calls(dir.path()).size();
    auto empty = asr::foundry::foundry_transcribe(s, 30s);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->text, "");
    EXPECT_EQ(fake_calls(dir.path()).size(), n);
}

TEST_F(FoundryRuntimeTest, ATimedOutTranscriptionKeepsTheRuntimeBusyUntilItsCallReturns) {
    auto s = session();
    s.audio->push(std::vector<std::uint8_t>(3200, 0));
    ASSERT_TRUE(asr::foundry::foundry_transcribe(s, 30s).has_value());  // prepared and loaded
    HeldCommand stuck(dir.path(), "audio_transcribe");
    s.audio->push(std::vector<std::uint8_t>(3200, 0));
    auto timed_out = asr::foundry::foundry_transcribe(s, 1s);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().full_text(),
              "transcribe audio file with Foundry Local Whisper model whisper-small: transcribe audio with Foundry "
              "model whisper-small timed out after 1 seconds");
    EXPECT_EQ(wav_count(), 1u);  // the runtime still reads it
    // A release now waits for the stuck call, which returns a while after the release was asked for: the unload
    // comes after the call returned and the file is gone.
    auto released = std::async(std::launch::async, [&] { return asr::release_foundry_model(*rt); });
    std::this_thread::sleep_for(300ms);
    stuck.let_go();
    ASSERT_TRUE(released.get().has_value());
    EXPECT_EQ(wav_count(), 0u);
    const auto commands = fake_commands(dir.path());
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
              (std::vector<std::string>{"audio_transcribe", "returned", "unload_model"}));
}

TEST_F(FoundryRuntimeTest, ClosingTheSessionMeanwhileCancelsTheResult) {
    auto s = session();
    s.audio->push(std::vector<std::uint8_t>(3200, 0));
    std::future<Result<asr::foundry::FoundryTranscript>> running;  // waited for after its call was let go
    {
        HeldCommand call(dir.path(), "audio_transcribe");
        running = std::async(std::launch::async, [&] { return asr::foundry::foundry_transcribe(s, 30s); });
        ASSERT_TRUE(eventually([&] {
            auto c = fake_commands(dir.path());
            return !c.empty() && c.back() == "audio_transcribe";
        }));
        s.stop.request_stop();  // while the call runs
    }
    auto result = running.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().full_text(), "Foundry Local Whisper transcription cancelled");
    EXPECT_EQ(wav_count(), 0u);

    // Audio that reaches the stopped session afterwards is not transcribed: no native call, no file.
    const auto calls = fake_commands(dir.path()).size();
    s.audio->push(std::vector<std::uint8_t>(3200, 0));
    auto late = asr::foundry::foundry_transcribe(s, 30s);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().full_text(), "Foundry Local Whisper transcription cancelled");
    EXPECT_EQ(fake_commands(dir.path()).size(), calls);
    EXPECT_EQ(wav_count(), 0u);

    // A failing native call (in a new session: the stopped one stays stopped): the chain names the runtime's
    // text; the file is gone.
    fake_control(dir.path(), R"({"fail": {"audio_transcribe": "decoder crashed"}})");
    s = session();
    s.audio->push(std::vector<std::uint8_t>(3200, 0));
    auto failed = asr::foundry::foundry_transcribe(s, 30s);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().full_text(),
              "transcribe audio file with Foundry Local Whisper model whisper-small: transcribe audio with Foundry "
              "model whisper-small: decoder crashed");
    EXPECT_EQ(wav_count(), 0u);
}

}  // namespace
}  // namespace qm
