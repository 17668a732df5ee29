// The local sherpa-onnx engine's commands, through the dispatcher, on a runtime with a scripted recognizer
// library and model folders in the test's models folder.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "asr/model_downloads/model_downloads.hpp"
#include "asr/sherpa/sherpa_runtime.hpp"
#include "asr/sherpa/sherpa_test_support.hpp"
#include "commands/commands_fixture.hpp"
#include "commands/sherpa_asr_commands.hpp"
#include "framework/runtime.hpp"
#include "support/eventually.hpp"
#include "support/sherpa_models.hpp"

namespace qm::commands::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;

constexpr const char* kPrepareEvent = "sherpa-onnx-asr-prepare-progress";

class SherpaCommandsTest : public CommandsTest {
protected:
    std::shared_ptr<asr::testing::ScriptedBackend> backend = std::make_shared<asr::testing::ScriptedBackend>();
    std::shared_ptr<asr::SherpaOnnxRuntime> sherpa;
    std::shared_ptr<asr::SherpaDownloadManager> downloads = std::make_shared<asr::SherpaDownloadManager>();
    std::mutex prepare_mutex;
    std::vector<std::string> prepare_events;

    fs::path models() const { return dir.path() / "models"; }
    fs::path model_dir(const std::string& alias) const { return models() / "sherpa-onnx" / alias; }

    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
        sherpa = std::make_shared<asr::SherpaOnnxRuntime>(backend,
                                                          [this]() -> Result<fs::path> { return models(); });
        app->app.manage(sherpa);
        app->app.manage(downloads);
        app->app.listen(kPrepareEvent, [this](const std::string&, const std::string& payload) {
            std::lock_guard lock(prepare_mutex);
            prepare_events.push_back(payload);
        });
        add_sherpa_asr_commands(table);
    }
    std::vector<std::string> prepared() {
        std::lock_guard lock(prepare_mutex);
        return prepare_events;
    }
    std::string prefs_text() {
        return testsupport::read_text(dir.path() / "roaming" / "Quillmate" / "preferences.json");
    }
};

TEST_F(SherpaCommandsTest, EveryAliasCommandRefusesAnAliasOutsideTheCatalog) {
    for (const char* command : {"sherpa_onnx_asr_set_model", "sherpa_onnx_asr_prepare", "sherpa_onnx_asr_delete_model",
                                "sherpa_onnx_asr_model_dir", "sherpa_onnx_asr_reveal_model_dir"}) {
        for (const char* alias : {" paraformer-zh", "PARAFORMER-ZH", "Paraformer (zh)"})
            EXPECT_EQ(call(command, {{"modelAlias", alias}}),
                      rejected(std::string("unknown sherpa-onnx model alias: ") + alias))
                << command;
        EXPECT_EQ(call(command, nlohmann::json::object()),
                  rejected(std::string("invalid args `modelAlias` for command `") + command + "`: command " + command +
                           " missing required key modelAlias"));
    }
    EXPECT_TRUE(prepared().empty());
    EXPECT_TRUE(opener->calls().empty());
}

TEST_F(SherpaCommandsTest, PrepareSendsTheStagesInOrderAndTheStatusFollows) {
    EXPECT_EQ(call("sherpa_onnx_asr_status", nlohmann::json::object()),
              ok(R"({"providerId":"sherpa-onnx-local","available":true,"runtimeReady":false,)"
                 R"("activeModel":"sense-voice-small-zh","loadedModelId":null,"error":null,"lastPrepareMs":null,)"
                 R"("lastTranscribeMs":null,"lastAudioMs":null,"lastError":null})"));

    // Never downloaded: one failed report naming the first file and the folder.
    const std::string missing = "sherpa-onnx model file missing: model.int8.onnx. Place model files under " +
                                model_dir("sense-voice-small-zh").string();
    EXPECT_EQ(call("sherpa_onnx_asr_prepare", {{"modelAlias", "sense-voice-small-zh"}}), rejected(missing));
    ASSERT_TRUE(eventually([&] { return prepared().size() == 1; }));
    EXPECT_EQ(prepared()[0], nlohmann::ordered_json({{"phase", "failed"},
                                             {"modelAlias", "sense-voice-small-zh"},
                                             {"label", "sherpa-onnx prepare failed"},
                                             {"percent", nullptr},
                                             {"error", missing}})
                                 .dump());
    auto status = nlohmann::json::parse(call("sherpa_onnx_asr_status", nlohmann::json::object()).text);
    EXPECT_EQ(status["error"], missing);
    EXPECT_EQ(status["lastError"], missing);
    EXPECT_TRUE(status["lastPrepareMs"].is_number());

    asr::testing::make_model_folder(model_dir("sense-voice-small-zh"), "sense-voice-small-zh");
    EXPECT_EQ(call("sherpa_onnx_asr_prepare", {{"modelAlias", "sense-voice-small-zh"}}),
              ok(R"("sense-voice-small-zh")"));
    ASSERT_TRUE(eventually([&] { return prepared().size() == 5; }));
    std::vector<std::string> phases;
    for (const auto& e : prepared()) {
        auto j = nlohmann::json::parse(e);
        phases.push_back(j["phase"].get<std::string>() + " " + j["label"].get<std::string>() + " " +
                         j["percent"].dump());
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"failed sherpa-onnx prepare failed null",
                                                "model Sherpa-Onnx local model files 100.0",
                                                "load Load Sherpa-Onnx model 0.0", "load Load Sherpa-Onnx model 100.0",
                                                "finished Sherpa-Onnx model ready 100.0"}));
    status = nlohmann::json::parse(call("sherpa_onnx_asr_status", nlohmann::json::object()).text);
    EXPECT_EQ(status["runtimeReady"], true);
    EXPECT_EQ(status["loadedModelId"], "sense-voice-small-zh");
    EXPECT_TRUE(status["error"].is_null());

    // Another active model is not the loaded one.
    EXPECT_EQ(call("sherpa_onnx_asr_set_model", {{"modelAlias", "paraformer-zh"}}), ok("null"));
    status = nlohmann::json::parse(call("sherpa_onnx_asr_status", nlohmann::json::object()).text);
    EXPECT_EQ(status["activeModel"], "paraformer-zh");
    EXPECT_EQ(status["runtimeReady"], false);
    EXPECT_TRUE(status["loadedModelId"].is_null());

    EXPECT_EQ(call("sherpa_onnx_asr_release", nlohmann::json::object()), ok("null"));
    EXPECT_FALSE(asr::sherpa_loaded_alias(*sherpa, "sense-voice-small-zh"));
}

TEST_F(SherpaCommandsTest, PreparingASyntheticModelWithTheRealLibrary) {
    sherpa->backend = asr::sherpa_library_backend();
    ASSERT_TRUE(testsupport::make_synthetic_model("sense-voice", model_dir("sense-voice-small-zh"), "水光针"));
    EXPECT_EQ(call("sherpa_onnx_asr_prepare", {{"modelAlias", "sense-voice-small-zh"}}),
              ok(R"("sense-voice-small-zh")"));
    EXPECT_EQ(call("sherpa_onnx_asr_prepare", {{"modelAlias", "sense-voice-small-zh"}}),
              ok(R"("sense-voice-small-zh")"));
    ASSERT_TRUE(eventually([&] { return prepared().size() == 5; }));
    std::vector<std::string> labels;
    for (const auto& e : prepared()) labels.push_back(nlohmann::json::parse(e)["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"Sherpa-Onnx local model files", "Load Sherpa-Onnx model",
                                                "Load Sherpa-Onnx model", "Sherpa-Onnx model ready",
                                                "Sherpa-Onnx model already loaded"}));
    auto status = nlohmann::json::parse(call("sherpa_onnx_asr_status", nlohmann::json::object()).text);
    EXPECT_EQ(status["loadedModelId"], "sense-voice-small-zh");
}

TEST_F(SherpaCommandsTest, CancelPrepareDuringTheBuildFailsThePrepareAfterTheBuild) {
    asr::testing::make_model_folder(model_dir("paraformer-zh"), "paraformer-zh");
    backend->hold_builds();
    auto prepare = std::async(std::launch::async, [&] {
        return call("sherpa_onnx_asr_prepare", {{"modelAlias", "paraformer-zh"}});
    });
    ASSERT_TRUE(backend->wait_build_started(1));
    EXPECT_EQ(call("sherpa_onnx_asr_cancel_prepare", nlohmann::json::object()), ok("null"));
    backend->release_builds();
    EXPECT_EQ(prepare.get(), rejected("sherpa-onnx prepare cancelled"));
    ASSERT_TRUE(eventually([&] { return prepared().size() == 3; }));
    EXPECT_NE(prepared()[1].find(R"("percent":0.0)"), std::string::npos);
    EXPECT_NE(prepared()[2].find(R"("phase":"failed")"), std::string::npos);
    EXPECT_FALSE(asr::sherpa_loaded_alias(*sherpa, "paraformer-zh"));
    // A cancel with nothing running changes nothing for the next prepare.
    EXPECT_EQ(call("sherpa_onnx_asr_cancel_prepare", nlohmann::json::object()), ok("null"));
    EXPECT_EQ(call("sherpa_onnx_asr_prepare", {{"modelAlias", "paraformer-zh"}}), ok(R"("paraformer-zh")"));
}

// A long load holds the prepare lock. Prepares, releases and deletes asked for meanwhile queue for the lock without
// holding a thread each, the other commands answer, and once the load ends the queued calls run in the order they
// came: the last of them (a release, then a delete) leave nothing loaded.
TEST_F(SherpaCommandsTest, CallsWaitingForALongLoadHoldNoThread) {
    asr::testing::make_model_folder(model_dir("paraformer-zh"), "paraformer-zh");
    asr::testing::make_model_folder(model_dir("sense-voice-small-zh"), "sense-voice-small-zh");
    backend->hold_builds();
    auto load = call_later("sherpa_onnx_asr_prepare", {{"modelAlias", "paraformer-zh"}});
    ASSERT_TRUE(backend->wait_build_started(1));
    framework::AsyncRuntime& runtime = framework::async_runtime();
    const std::size_t running = runtime.command_tasks_running();  // the load's command among them

    struct Queued {
        std::string command;
        nlohmann::json args;
        Answer expected;
    };
    const std::vector<Queued> calls = {
        {"sherpa_onnx_asr_prepare", {{"modelAlias", "sense-voice-small-zh"}}, ok(R"("sense-voice-small-zh")")},
        {"sherpa_onnx_asr_release", nlohmann::json::object(), ok("null")},
        {"sherpa_onnx_asr_delete_model", {{"modelAlias", "whisper-small-multi"}}, ok("null")},
    };
    std::vector<std::pair<std::size_t, std::future<Answer>>> queued;
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < calls.size(); ++i)
            queued.emplace_back(i, call_later(calls[i].command, calls[i].args));
    ASSERT_TRUE(eventually([&] { return sherpa->prepare_lock.waiting() == queued.size(); }, std::chrono::seconds(30)));
    EXPECT_LE(runtime.command_tasks_running(), running);

    const Answer status = call("sherpa_onnx_asr_status", nlohmann::json::object());
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_TRUE(nlohmann::json::parse(status.text)["loadedModelId"].is_null());  // the load is not done
    EXPECT_TRUE(call("sherpa_onnx_asr_catalog", nlohmann::json::object()).ok);
    for (auto& [i, answer] : queued) EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    backend->release_builds();
    EXPECT_EQ(load.get(), ok(R"("paraformer-zh")"));
    for (auto& [i, answer] : queued) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << calls[i].command;
        EXPECT_EQ(answer.get(), calls[i].expected) << calls[i].command;
    }
    EXPECT_TRUE(eventually([&] { return !sherpa->prepare_lock.locked(); }));  // let go after the last answer
    EXPECT_FALSE(asr::sherpa_loaded_alias(*sherpa, "paraformer-zh"));
    EXPECT_FALSE(asr::sherpa_loaded_alias(*sherpa, "sense-voice-small-zh"));
}

TEST_F(SherpaCommandsTest, LanguageHintsAndModelAreSavedOnlyWhenChanged) {
    struct Case {
        const char* hint;
        bool accepted;
        const char* stored;
    } cases[] = {{" en ", true, "en"}, {"zh-cn", true, "zh-cn"}, {"yue", true, "yue"},  {"-", true, "-"},
                 {"EN", false, "-"},   {"zh_CN", false, "-"},    {"e1", false, "-"},   {"z h", false, "-"},
                 {"   ", true, ""}};
    for (const auto& c : cases) {
        auto answer = call("sherpa_onnx_asr_set_language_hint", {{"languageHint", c.hint}});
        if (c.accepted) EXPECT_EQ(answer, ok("null")) << c.hint;
        else EXPECT_EQ(answer, rejected("language hint must be empty or BCP-47 lowercase code")) << c.hint;
        EXPECT_EQ(coord->preferences_snapshot().sherpaOnnxLanguageHint, c.stored) << c.hint;
    }
    EXPECT_EQ(call("sherpa_onnx_asr_set_model", {{"modelAlias", "whisper-small-multi"}}), ok("null"));
    const auto file = dir.path() / "roaming" / "Quillmate" / "preferences.json";
    // A time the file cannot have again unless it is written anew.
    const auto written = fs::last_write_time(file) - std::chrono::hours(24);
    fs::last_write_time(file, written);
    EXPECT_EQ(call("sherpa_onnx_asr_set_model", {{"modelAlias", "whisper-small-multi"}}), ok("null"));
    EXPECT_EQ(call("sherpa_onnx_asr_set_language_hint", {{"languageHint", ""}}), ok("null"));
    EXPECT_EQ(fs::last_write_time(file), written);
    EXPECT_EQ(nlohmann::json::parse(prefs_text()).value("sherpaOnnxModel", ""), "whisper-small-multi");
}

// Two setters of the page at once (the model picker and the hint field): each changes its own setting on the stored
// record, so neither undoes the other.
TEST_F(SherpaCommandsTest, SettersAtOnceKeepBothChanges) {
    for (int round = 0; round < 100; ++round) {
        const std::string alias = round % 2 ? "paraformer-zh" : "whisper-small-multi";
        const std::string hint = round % 2 ? "zh" : "en";
        const auto answers = call_together("sherpa_onnx_asr_set_model", {{"modelAlias", alias}},
                                           "sherpa_onnx_asr_set_language_hint", {{"languageHint", hint}});
        ASSERT_EQ(answers, std::make_pair(ok("null"), ok("null")));
        const auto stored = nlohmann::json::parse(prefs_text());
        ASSERT_EQ(stored.value("sherpaOnnxModel", ""), alias) << "round " << round;
        ASSERT_EQ(stored.value("sherpaOnnxLanguageHint", ""), hint) << "round " << round;
    }
}

TEST_F(SherpaCommandsTest, CatalogReportsWhatIsOnDisk) {
    auto empty = nlohmann::ordered_json::parse(call("sherpa_onnx_asr_catalog", nlohmann::json::object()).text);
    ASSERT_EQ(empty.size(), 5u);
    for (const auto& e : empty) {
        EXPECT_EQ(e["cached"], false);
        EXPECT_EQ(e["downloadedBytes"], 0);
        EXPECT_TRUE(e["fileSizeMb"].is_null());
    }
    EXPECT_EQ(
        empty[0].dump(),
        R"json({"alias":"sense-voice-small-zh","displayName":"SenseVoice Small (zh/en/ja/ko/yue)","family":"senseVoice",)json"
        R"json("mode":"offline","languages":["zh","en","ja","ko","yue"],"cached":false,"downloadedBytes":0,"fileSizeMb":null,)json"
        R"json("download":null})json");
    EXPECT_EQ(empty[4]["mode"], "online");

    fs::create_directories(model_dir("paraformer-zh"));
    testsupport::write_text(model_dir("paraformer-zh") / "model.int8.onnx", std::string(2 * 1024 * 1024, 'x'));
    testsupport::write_text(model_dir("paraformer-zh") / "tokens.partial", std::string(100, 'x'));
    fs::create_directories(model_dir("whisper-small-multi"));
    asr::testing::make_model_folder(model_dir("sense-voice-small-zh"), "sense-voice-small-zh");
    auto listed = nlohmann::json::parse(call("sherpa_onnx_asr_catalog", nlohmann::json::object()).text);
    EXPECT_EQ(listed[0]["cached"], true);
    EXPECT_EQ(listed[1]["cached"], false);
    // A partial file without a chunk index starts again from its first byte: it adds nothing to what is kept.
    EXPECT_EQ(listed[1]["downloadedBytes"], 2 * 1024 * 1024);
    EXPECT_EQ(listed[1]["fileSizeMb"], 2);
    EXPECT_EQ(listed[2]["fileSizeMb"], 0);  // an empty folder
}

// The model folder as a kill after an unpacking's moves leaves it: every entry in, the archive and the staging folder
// still there. The catalog removes both before it counts the model as downloaded, unless the model's download runs
// (which may be unpacking into that staging folder right now).
TEST_F(SherpaCommandsTest, CatalogRemovesWhatAnInterruptedUnpackingLeftBeside) {
    const std::string alias(asr::kSherpaQwenAlias);
    const fs::path model = model_dir(alias);
    asr::testing::make_model_folder(model, alias);
    const fs::path archive = model / std::string(asr::kQwenArchiveName);
    const fs::path staging = models() / "sherpa-onnx" / (alias + ".extracting");
    testsupport::write_text(archive, std::string(3 * 1024 * 1024, 'a'));
    fs::create_directories(staging / std::string(asr::kQwenArchiveRoot));
    testsupport::write_text(staging / std::string(asr::kQwenArchiveRoot) / "README.md", "readme");

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(downloads->start(alias, [released](asr::CancelHandle) { released.wait(); }));
    EXPECT_TRUE(call("sherpa_onnx_asr_catalog", nlohmann::json::object()).ok);
    EXPECT_TRUE(fs::exists(archive) && fs::exists(staging)) << "a running download's files are not touched";
    release.set_value();
    ASSERT_TRUE(downloads->wait_idle(std::chrono::seconds(5)));

    auto listed = nlohmann::json::parse(call("sherpa_onnx_asr_catalog", nlohmann::json::object()).text);
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(listed[3]["alias"], alias);
    EXPECT_EQ(listed[3]["cached"], true);
    EXPECT_EQ(listed[3]["fileSizeMb"], 0) << "the archive no longer counts";
}

TEST_F(SherpaCommandsTest, CatalogTellsARunningDownloadByItsLatestReport) {
    const std::string report =
        R"json({"modelId":"paraformer-zh","file":"model.int8.onnx","fileIndex":0,"fileCount":2,)json"
        R"json("bytesDownloaded":5242880,"bytesTotal":25165824,"phase":"progress","error":null})json";
    std::promise<void> go;
    std::promise<void> reported;
    std::promise<void> release;
    std::shared_future<void> going = go.get_future().share();
    std::shared_future<void> released = release.get_future().share();
    auto sink = downloads->keeping_reports("paraformer-zh", nullptr);
    ASSERT_TRUE(downloads->start("paraformer-zh", [&, going, released](asr::CancelHandle) {
        going.wait();
        (void)sink("sherpa-onnx-asr-download-progress", report);
        reported.set_value();
        released.wait();
    }));
    // Before its first report (while the files are listed) it is a start with nothing counted.
    auto listing = nlohmann::json::parse(call("sherpa_onnx_asr_catalog", nlohmann::json::object()).text);
    EXPECT_EQ(listing[1]["download"]["phase"], "started");
    EXPECT_EQ(listing[1]["download"]["modelId"], "paraformer-zh");
    EXPECT_EQ(listing[1]["download"]["bytesDownloaded"], 0);
    go.set_value();
    reported.get_future().wait();
    auto running = nlohmann::json::parse(call("sherpa_onnx_asr_catalog", nlohmann::json::object()).text);
    EXPECT_EQ(running[1]["alias"], "paraformer-zh");
    EXPECT_EQ(running[1]["download"], nlohmann::json::parse(report));
    EXPECT_TRUE(running[0]["download"].is_null());

    release.set_value();
    ASSERT_TRUE(downloads->wait_idle(std::chrono::seconds(5)));
    auto ended = nlohmann::json::parse(call("sherpa_onnx_asr_catalog", nlohmann::json::object()).text);
    EXPECT_TRUE(ended[1]["download"].is_null()) << ended[1].dump();
}

TEST_F(SherpaCommandsTest, FolderCommandsShowDeleteAndOpenTheModelFolder) {
    const std::string expected = model_dir("paraformer-zh").string();
    EXPECT_EQ(call("sherpa_onnx_asr_model_dir", {{"modelAlias", "paraformer-zh"}}),
              ok(nlohmann::json(expected).dump()));
    EXPECT_FALSE(fs::exists(expected));
    EXPECT_EQ(call("sherpa_onnx_asr_reveal_model_dir", {{"modelAlias", "paraformer-zh"}}), ok("null"));
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(opener->calls(), (std::vector<std::pair<std::string, std::string>>{{"open", expected}}));

    asr::testing::make_model_folder(model_dir("paraformer-zh"), "paraformer-zh");
    ASSERT_EQ(call("sherpa_onnx_asr_prepare", {{"modelAlias", "paraformer-zh"}}), ok(R"("paraformer-zh")"));
    EXPECT_EQ(call("sherpa_onnx_asr_delete_model", {{"modelAlias", "paraformer-zh"}}), ok("null"));
    EXPECT_FALSE(fs::exists(expected));
    EXPECT_FALSE(asr::sherpa_loaded_alias(*sherpa, "paraformer-zh"));
    EXPECT_EQ(call("sherpa_onnx_asr_delete_model", {{"modelAlias", "paraformer-zh"}}), ok("null"));
}

TEST_F(SherpaCommandsTest, RevealReportsTheShellFailure) {
    auto failing = std::make_shared<platform::RecordingShellOpener>(platform::kShellErrorFileNotFound);
    opener.swap(failing);
    // The coordinator keeps the opener it was built with: rebuild it with the failing one (the coordinator lets go
    // of the application first, as at the end of every test).
    coord->set_app_handle(framework::AppHandle());
    app.reset();
    coord.reset();
    prepare_events.clear();
    table = CommandTable();
    start(services());
    app->app.manage(sherpa);
    add_sherpa_asr_commands(table);
    EXPECT_EQ(call("sherpa_onnx_asr_reveal_model_dir", {{"modelAlias", "whisper-small-multi"}}),
              rejected("ShellExecuteW failed: 2"));
}

}  // namespace
}  // namespace qm::commands::testing
