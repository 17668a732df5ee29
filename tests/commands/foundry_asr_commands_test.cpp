// The Foundry Local commands through the dispatcher, on a runtime whose folder holds the stand-in core library:
// alias checks, status, catalog (built in, then the runtime's), prepare with its progress events, cancel,
// release, delete, the model folder and the setters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "asr/foundry/foundry_test_support.hpp"
#include "commands/commands_fixture.hpp"
#include "commands/foundry_asr_commands.hpp"
#include "framework/runtime.hpp"
#include "support/eventually.hpp"

namespace qm::commands::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* kPrepareEvent = "foundry-local-asr-prepare-progress";

class FoundryCommandsTest : public CommandsTest {
protected:
    std::shared_ptr<asr::FoundryLocalRuntime> runtime;
    std::mutex prepare_mutex;
    std::vector<nlohmann::json> prepare_events;

    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
        runtime = testsupport::make_runtime(dir.path() / "fl");
        app->app.manage(runtime);
        app->app.listen(kPrepareEvent, [this](const std::string&, const std::string& payload) {
            std::lock_guard lock(prepare_mutex);
            prepare_events.push_back(nlohmann::json::parse(payload));
        });
        add_foundry_asr_commands(table);
    }
    std::vector<nlohmann::json> prepared() {
        std::lock_guard lock(prepare_mutex);
        return prepare_events;
    }
    std::string prefs_text() {
        return testsupport::read_text(dir.path() / "roaming" / "Quillmate" / "preferences.json");
    }
};

TEST_F(FoundryCommandsTest, AliasCommandsRefuseTextsOutsideTheCatalogBeforeAnythingElse) {
    for (const char* command :
         {"foundry_local_asr_prepare", "foundry_local_asr_delete_model", "foundry_local_asr_model_dir",
          "foundry_local_asr_reveal_model_dir", "foundry_local_asr_set_model"}) {
        for (const char* alias : {"Whisper-small", "whisper-small ", "whisper-large-v3", ""})
            EXPECT_EQ(call(command, {{"modelAlias", alias}}),
                      rejected(std::string("unknown Foundry Whisper model alias: ") + alias))
                << command;
    }
    EXPECT_TRUE(prepared().empty());
    EXPECT_EQ(runtime->client(), nullptr);
}

TEST_F(FoundryCommandsTest, StatusAndCatalogOfAFreshInstallation) {
    EXPECT_EQ(
        call("foundry_local_asr_status", nlohmann::json::object()),
        ok(R"({"providerId":"foundry-local-whisper","available":true,"runtimeReady":false,"runtimeSource":"auto",)"
           R"("activeModel":"whisper-small","loadedModelId":null,"endpoint":null,"error":null})"));
    EXPECT_EQ(
        call("foundry_local_asr_catalog", nlohmann::json::object()),
        ok(R"([{"alias":"whisper-small","displayName":"Whisper Small","cached":false,"fileSizeMb":null},)"
           R"({"alias":"whisper-medium","displayName":"Whisper Medium","cached":false,"fileSizeMb":null},)"
           R"({"alias":"whisper-large-v3-turbo","displayName":"Whisper Large V3 Turbo","cached":false,"fileSizeMb":null},)"
           R"({"alias":"whisper-base","displayName":"Whisper Base","cached":false,"fileSizeMb":null},)"
           R"({"alias":"whisper-tiny","displayName":"Whisper Tiny","cached":false,"fileSizeMb":null}])"));
    // The model folder without a client is the cache root, and asking makes no client.
    EXPECT_EQ(call("foundry_local_asr_model_dir", {{"modelAlias", "whisper-tiny"}}),
              ok(nlohmann::json((dir.path() / "fl" / "foundry-local").string()).dump()));
    EXPECT_EQ(runtime->client(), nullptr);
}

TEST_F(FoundryCommandsTest, PrepareEmitsProgressAndTheRuntimeThenAnswersForItsModels) {
    testsupport::install_fake_runtime(dir.path() / "fl");
    EXPECT_EQ(call("foundry_local_asr_prepare", {{"modelAlias", "whisper-small"}}),
              ok(R"("whisper-small-generic-cpu:1")"));
    auto events = prepared();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(),
              nlohmann::json::parse(R"({"phase":"runtime","modelAlias":"whisper-small",)"
                                    R"("label":"Foundry Local 运行组件已下载","percent":100.0,"error":null})"));
    EXPECT_EQ(events.back()["phase"], "finished");
    EXPECT_EQ(events.back()["label"], "Whisper Small ready");

    auto status = nlohmann::json::parse(call("foundry_local_asr_status", nlohmann::json::object()).text);
    EXPECT_EQ(status["runtimeReady"], true);
    EXPECT_EQ(status["loadedModelId"], "whisper-small-generic-cpu:1");

    auto catalog = nlohmann::json::parse(call("foundry_local_asr_catalog", nlohmann::json::object()).text);
    ASSERT_EQ(catalog.size(), 5u);
    EXPECT_EQ(catalog[0], nlohmann::json::parse(R"({"alias":"whisper-small","displayName":"Fake whisper-small",)"
                                                R"("cached":true,"fileSizeMb":42})"));
    EXPECT_EQ(catalog[1]["cached"], false);

    EXPECT_EQ(
        call("foundry_local_asr_model_dir", {{"modelAlias", "whisper-small"}}),
        ok(nlohmann::json((dir.path() / "fl" / "foundry-local" / "models" / "whisper-small-generic-cpu:1").string())
               .dump()));

    // Deleting the loaded model unloads it and removes its files from the cache.
    EXPECT_EQ(call("foundry_local_asr_delete_model", {{"modelAlias", "whisper-small"}}), ok("null"));
    EXPECT_FALSE(runtime->loaded_model().has_value());
    auto cmds = testsupport::fake_commands(dir.path() / "fl");
    EXPECT_EQ(std::vector<std::string>(cmds.end() - 2, cmds.end()),
              (std::vector<std::string>{"unload_model", "remove_cached_model"}));
    catalog = nlohmann::json::parse(call("foundry_local_asr_catalog", nlohmann::json::object()).text);
    EXPECT_EQ(catalog[0]["cached"], false);
    EXPECT_EQ(call("foundry_local_asr_release", nlohmann::json::object()), ok("null"));
}

TEST_F(FoundryCommandsTest, AFailedOrCancelledPrepareSendsOneFailedEventAndRejectsWithTheChain) {
    testsupport::install_fake_runtime(dir.path() / "fl");
    testsupport::fake_control(dir.path() / "fl", R"({"fail": {"download_model": "disk full"}})");
    const std::string text = "download Foundry model whisper-base: disk full";
    EXPECT_EQ(call("foundry_local_asr_prepare", {{"modelAlias", "whisper-base"}}), rejected(text));
    auto events = prepared();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), nlohmann::json::parse(R"({"phase":"failed","modelAlias":"whisper-base",)"
                                                   R"("label":"Foundry Local Whisper prepare failed","percent":null,)"
                                                   R"("error":")" + text + R"("})"));
    // A cancel before the command does not reach it: the prepare clears the flag once it holds the lock.
    testsupport::fake_control(dir.path() / "fl", "{}");
    EXPECT_EQ(call("foundry_local_asr_cancel_prepare", nlohmann::json::object()), ok("null"));
    EXPECT_TRUE(runtime->prepare_stop.requested());
    EXPECT_EQ(call("foundry_local_asr_prepare", {{"modelAlias", "whisper-base"}}),
              ok(R"("whisper-base-generic-cpu:1")"));

    // A cancel during the download stops the preparation at the next check. The download is held until the cancel
    // has been sent, so that the cancel comes while it runs however busy the machine is.
    const auto gate = dir.path() / "download-may-end";
    testsupport::fake_control(dir.path() / "fl",
                              nlohmann::json{{"hold", {{"download_model", gate.string()}}}}.dump());
    struct OpenAtEnd {  // also when an assertion below ends the test early
        std::filesystem::path file;
        ~OpenAtEnd() { std::ofstream(file) << "go"; }
    } open_at_end{gate};
    auto running = std::async(std::launch::async, [&] {
        return call("foundry_local_asr_prepare", {{"modelAlias", "whisper-tiny"}});
    });
    EXPECT_TRUE(testsupport::eventually([&] {
        auto c = testsupport::fake_commands(dir.path() / "fl");
        return !c.empty() && c.back() == "download_model";
    }, std::chrono::seconds(30)));
    EXPECT_EQ(call("foundry_local_asr_cancel_prepare", nlohmann::json::object()), ok("null"));
    std::ofstream(gate) << "go";
    EXPECT_EQ(running.get(), rejected("Foundry Local Whisper prepare cancelled"));
    EXPECT_EQ(runtime->loaded_model()->alias, "whisper-base");
}

// An operation holds the operation lock for long (taken here by hand, as a model download would hold it). The
// commands behind it queue for the lock without holding a thread each, the status still answers, and once the lock
// is free the queued commands run in the order they came.
TEST_F(FoundryCommandsTest, CommandsBehindALongOperationHoldNoThread) {
    testsupport::install_fake_runtime(dir.path() / "fl");
    runtime->operation_lock.lock();
    framework::AsyncRuntime& pool = framework::async_runtime();
    const std::size_t running = pool.command_tasks_running();

    struct Queued {
        std::string command;
        nlohmann::json args;
    };
    const std::vector<Queued> calls = {
        {"foundry_local_asr_prepare", {{"modelAlias", "whisper-small"}}},
        {"foundry_local_asr_catalog", nlohmann::json::object()},
        {"foundry_local_asr_model_dir", {{"modelAlias", "whisper-small"}}},
        {"foundry_local_asr_release", nlohmann::json::object()},
        {"foundry_local_asr_delete_model", {{"modelAlias", "whisper-small"}}},
        {"foundry_local_asr_reveal_model_dir", {{"modelAlias", "whisper-small"}}},
    };
    std::vector<std::future<Answer>> queued;
    for (const auto& c : calls) queued.push_back(call_later(c.command, c.args));
    ASSERT_TRUE(testsupport::eventually([&] { return runtime->operation_lock.waiting() == calls.size(); },
                                        std::chrono::seconds(30)));
    EXPECT_LE(pool.command_tasks_running(), running);
    const Answer status = call("foundry_local_asr_status", nlohmann::json::object());
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_TRUE(nlohmann::json::parse(status.text)["loadedModelId"].is_null());
    for (auto& answer : queued) EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    runtime->operation_lock.unlock();
    std::vector<Answer> answers;
    for (std::size_t i = 0; i < queued.size(); ++i) {
        ASSERT_EQ(queued[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << calls[i].command;
        answers.push_back(queued[i].get());
        EXPECT_TRUE(answers.back().ok) << calls[i].command << ": " << answers.back().text;
    }
    EXPECT_EQ(answers[0], ok(R"("whisper-small-generic-cpu:1")"));
    // In order: the catalog and the folder see the prepared model, the release unloads it before the delete.
    EXPECT_EQ(nlohmann::json::parse(answers[1].text)[0]["cached"], true);
    EXPECT_EQ(answers[2], ok(nlohmann::json((dir.path() / "fl" / "foundry-local" / "models" /
                                             "whisper-small-generic-cpu:1").string()).dump()));
    auto cmds = testsupport::fake_commands(dir.path() / "fl");
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "unload_model"), 1);
    EXPECT_EQ(cmds.back(), "get_model_path");
    EXPECT_FALSE(runtime->loaded_model().has_value());
    EXPECT_TRUE(testsupport::eventually([&] { return !runtime->operation_lock.locked(); }));  // after the last answer
}

TEST_F(FoundryCommandsTest, RevealOpensTheModelsCacheFolder) {
    const std::string cache = (dir.path() / "fl" / "foundry-local").string();
    EXPECT_EQ(call("foundry_local_asr_reveal_model_dir", {{"modelAlias", "whisper-tiny"}}), ok("null"));
    EXPECT_EQ(opener->calls(), (std::vector<std::pair<std::string, std::string>>{{"open", cache}}));
    // Opening makes no client.
    EXPECT_EQ(runtime->client(), nullptr);
}

TEST_F(FoundryCommandsTest, SettersStoreThePreferences) {
    EXPECT_EQ(call("foundry_local_asr_set_model", {{"modelAlias", "whisper-tiny"}}), ok("null"));
    EXPECT_NE(prefs_text().find(R"("foundryLocalAsrModel": "whisper-tiny")"), std::string::npos) << prefs_text();
    EXPECT_EQ(call("foundry_local_asr_set_runtime_source", {{"source", " ort-nightly "}}), ok("null"));
    EXPECT_EQ(call("foundry_local_asr_set_language_hint", {{"languageHint", "EN"}}),
              rejected("language hint must be empty or ISO 639-1 lowercase code"));
    auto status = nlohmann::json::parse(call("foundry_local_asr_status", nlohmann::json::object()).text);
    EXPECT_EQ(status["activeModel"], "whisper-tiny");
    EXPECT_EQ(status["runtimeSource"], "ort-nightly");
}

// The engine's preferences, without a runtime: the setters need none.
class FoundrySettingsTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
    }
};

TEST_F(FoundrySettingsTest, AreCheckedAndSavedOnlyWhenChanged) {
    struct Case {
        const char* command;
        const char* key;
        const char* value;
        bool accepted;
        const char* stored;
    } cases[] = {
        {"foundry_local_asr_set_language_hint", "languageHint", " en ", true, "en"},
        {"foundry_local_asr_set_language_hint", "languageHint", "EN", false, "en"},
        {"foundry_local_asr_set_language_hint", "languageHint", "eng", false, "en"},
        {"foundry_local_asr_set_language_hint", "languageHint", "zh-CN", false, "en"},
        {"foundry_local_asr_set_language_hint", "languageHint", "e1", false, "en"},
        {"foundry_local_asr_set_language_hint", "languageHint", "  ", true, ""},
        {"foundry_local_asr_set_runtime_source", "source", " nuget ", true, "nuget"},
        {"foundry_local_asr_set_runtime_source", "source", "NuGet", true, "auto"},
        {"foundry_local_asr_set_runtime_source", "source", "ort-nightly", true, "ort-nightly"},
        {"foundry_local_asr_set_runtime_source", "source", "", true, "auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.value);
        auto answer = call(c.command, {{c.key, c.value}});
        if (c.accepted) {
            EXPECT_EQ(answer, ok("null"));
        } else {
            EXPECT_EQ(answer, rejected("language hint must be empty or ISO 639-1 lowercase code"));
        }
        const auto p = coord->preferences_snapshot();
        const std::string& stored = std::string(c.key) == "languageHint" ? p.foundryLocalAsrLanguageHint
                                                                          : p.foundryLocalRuntimeSource;
        EXPECT_EQ(stored, c.stored);
    }
    // The stored value again writes no file.
    const auto file = coord->preferences->path();
    const auto before = std::filesystem::last_write_time(file);
    std::filesystem::last_write_time(file, before - std::chrono::hours(1));
    EXPECT_EQ(call("foundry_local_asr_set_runtime_source", {{"source", "auto"}}), ok("null"));
    EXPECT_EQ(std::filesystem::last_write_time(file), before - std::chrono::hours(1));
}

}  // namespace
}  // namespace qm::commands::testing
