// The local-model commands through the dispatcher (and the page bridge), against the fake model hub: the Qwen3-ASR
// settings and folders, the download commands of both families with their events, and moving the models folder.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "asr/foundry/foundry_client.hpp"
#include "asr/model_downloads/model_downloads.hpp"
#include "asr/sherpa/sherpa_runtime.hpp"
#include "asr/sherpa/sherpa_test_support.hpp"
#include "commands/commands_fixture.hpp"
#include "commands/dictation_commands.hpp"
#include "commands/microphone_commands.hpp"
#include "commands/models_folder_commands.hpp"
#include "commands/qwen3_asr_commands.hpp"
#include "commands/sherpa_asr_commands.hpp"
#include "support/bridge_client.hpp"
#include "support/eventually.hpp"
#include "support/fake_model_hub.hpp"
#include "support/running_app.hpp"

namespace qm::commands::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::eventually;
using testsupport::FakeModelHub;
using testsupport::random_bytes;

// The shell's folder operations, on the test's folders: the default models folder is <test>/models.
ModelsFolderServices test_services(fs::path default_root) {
    ModelsFolderServices folder_services;
    folder_services.models_dir = [default_root](std::optional<std::string_view> base) -> Result<fs::path> {
        const fs::path dir = base ? fs::path(std::string(*base)) / "Wordlark" / "models" : default_root;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail("create dir failed: " + dir.string(), ec);
        return dir;
    };
    folder_services.probe_writable =
        [models_dir = folder_services.models_dir](std::optional<std::string_view> base) -> Result<fs::path> {
        auto dir = models_dir(base);
        if (!dir) return dir;
        const fs::path probe = *dir / ".wordlark-write-test-1";
        if (!std::ofstream(probe)) return fail("write probe failed: " + probe.string());
        fs::remove(probe);
        return dir;
    };
    folder_services.migrate = [](const fs::path& from, const fs::path& to) -> Status {
        std::error_code ec;
        fs::create_directories(to, ec);
        for (const auto& entry : fs::directory_iterator(from)) {
            fs::rename(entry.path(), to / entry.path().filename(), ec);
            if (ec) return fail("move failed: " + entry.path().string(), ec);
        }
        return {};
    };
    return folder_services;
}

class LocalAsrCommandsTest : public CommandsTest {
protected:
    FakeModelHub hub;
    std::shared_ptr<asr::DownloadManager> qwen = std::make_shared<asr::DownloadManager>();
    std::shared_ptr<asr::SherpaDownloadManager> sherpa_downloads = std::make_shared<asr::SherpaDownloadManager>();
    std::shared_ptr<asr::SherpaOnnxRuntime> sherpa;
    std::shared_ptr<asr::FoundryLocalRuntime> foundry;
    std::mutex progress_mutex;
    std::vector<std::pair<std::string, json>> progress;
    ModelsFolderServices folder_services;

    fs::path models() const { return dir.path() / "models"; }
    fs::path prefs_file() const { return dir.path() / "roaming" / "Quillmate" / "preferences.json"; }

    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
        // The models folder follows the stored base, as the program's resolver does.
        asr::ModelsRootResolver root = [this]() -> Result<fs::path> {
            const std::string base = coord->preferences_snapshot().localAsrModelsBaseDir;
            return folder_services.models_dir(base.empty() ? std::nullopt : std::optional<std::string_view>(base));
        };
        for (asr::ModelDownloadRegistry* r : {static_cast<asr::ModelDownloadRegistry*>(qwen.get()),
                                              static_cast<asr::ModelDownloadRegistry*>(sherpa_downloads.get())}) {
            r->environment.models_root = root;
            r->environment.hub.huggingface_base = r->environment.hub.mirror_base =
                r->environment.hub.release_api_base = r->environment.hub.release_download_base = hub.base();
            r->environment.tuning.backoff_unit = std::chrono::milliseconds(1);
        }
        sherpa = std::make_shared<asr::SherpaOnnxRuntime>(std::make_shared<asr::testing::ScriptedBackend>(), root);
        app->app.manage(qwen);
        app->app.manage(sherpa_downloads);
        app->app.manage(sherpa);
        if (!coord->foundry_runtime) foundry = std::make_shared<asr::FoundryLocalRuntime>();
        app->app.manage(foundry ? foundry : coord->foundry_runtime);
        for (std::string name : {"sherpa-onnx-asr-download-progress", "local-asr-download-progress"})
            app->app.listen(name, [this, name](const std::string&, const std::string& payload) {
                std::lock_guard lock(progress_mutex);
                progress.emplace_back(name, json::parse(payload));
            });
        folder_services = test_services(models());
        add_sherpa_asr_commands(table);
        add_models_folder_commands(table, folder_services);
        add_qwen3_asr_commands(table, folder_services);
    }
    void TearDown() override {
        hub.release_stalls();
        EXPECT_TRUE(qwen->wait_idle(std::chrono::seconds(20)));
        EXPECT_TRUE(sherpa_downloads->wait_idle(std::chrono::seconds(20)));
        CommandsTest::TearDown();
    }
    std::optional<json> last_progress(const std::string& model) {
        std::lock_guard lock(progress_mutex);
        for (auto it = progress.rbegin(); it != progress.rend(); ++it)
            if (it->second["modelId"] == model) return it->second;
        return std::nullopt;
    }
    // Cancels the sherpa download of `alias` through its command and waits for it to end; its last report when
    // that is a cancelled one, else none.
    std::optional<json> cancel_sherpa(const std::string& alias) {
        EXPECT_EQ(call("sherpa_onnx_asr_cancel_download", {{"modelAlias", alias}}), ok("null"));
        if (!eventually([&] { return !sherpa_downloads->active(alias); }, std::chrono::seconds(10)))
            return std::nullopt;
        auto last = last_progress(alias);
        if (!last || (*last)["phase"] != "cancelled" || (*last)["error"] != nullptr) {
            ADD_FAILURE() << "last report: " << (last ? last->dump() : "none");
            return std::nullopt;
        }
        return last;
    }
    // Waits until the model's latest report has this phase.
    bool reaches(const std::string& model, const char* phase, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return eventually([&] {
            auto p = last_progress(model);
            return p && (*p)["phase"] == phase;
        }, limit);
    }
    // Starts the paraformer download (`starts` times) from a hub that sends 1 MiB a second and cancels it once more
    // than 1 MB came; the cancelled report, or none when the download did not get there.
    std::optional<json> download_then_cancel_midway(int starts = 1) {
        hub.set_rate(1024 * 1024);
        for (int i = 0; i < starts; ++i)
            EXPECT_EQ(call("sherpa_onnx_asr_download_model", {{"modelAlias", "paraformer-zh"}}), ok("null"));
        const bool midway = eventually([&] {
            auto p = last_progress("paraformer-zh");
            return p && (*p)["phase"] == "progress" && (*p)["bytesDownloaded"].get<std::uint64_t>() > 1000000;
        }, std::chrono::seconds(10));
        if (!midway) {
            ADD_FAILURE() << "the download never got past 1 MB";
            return std::nullopt;
        }
        return cancel_sherpa("paraformer-zh");
    }
    void put_paraformer(std::size_t model_bytes) {
        hub.put_file("csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09", "model.int8.onnx",
                     random_bytes(model_bytes, 1));
        hub.put_file("csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09", "tokens.txt", "a 0\nb 1\n", false);
    }
};

TEST_F(LocalAsrCommandsTest, QwenSettingsFoldersAndEngineAnswerWithTheirTexts) {
    for (const char* command : {"local_asr_set_active_model", "local_asr_model_dir", "local_asr_delete_model",
                                "local_asr_download_model", "local_asr_cancel_download", "local_asr_test_model",
                                "local_asr_fetch_remote_info"})
        EXPECT_EQ(call(command, {{"modelId", "Qwen3-ASR-0.6b"}}), rejected("unknown model id: Qwen3-ASR-0.6b"))
            << command;
    EXPECT_EQ(
        call("local_asr_list_models", json::object()),
        ok(R"([{"id":"qwen3-asr-0.6b","hfRepo":"Qwen/Qwen3-ASR-0.6B","downloadedBytes":0,"isDownloaded":false},)"
           R"({"id":"qwen3-asr-1.7b","hfRepo":"Qwen/Qwen3-ASR-1.7B","downloadedBytes":0,"isDownloaded":false}])"));
    EXPECT_EQ(call("local_asr_set_mirror", {{"mirror", "somewhere"}}), ok("null"));
    EXPECT_EQ(call("local_asr_get_settings", json::object()),
              ok(R"({"providerId":"local-qwen3","activeModel":"qwen3-asr-0.6b","mirror":"somewhere",)"
                 R"("modelsBaseDir":null,"modelsRootDir":)" + json(models().string()).dump() +
                 R"(,"engineAvailable":false})"));
    EXPECT_EQ(
        call("local_asr_storage_settings", json::object()),
        ok(R"({"modelsBaseDir":null,"modelsRootDir":)" + json(models().string()).dump() + R"(,"isDefault":true})"));
    EXPECT_EQ(call("local_asr_set_keep_loaded_secs", {{"seconds", -1}}).ok, false);
    EXPECT_EQ(call("local_asr_set_keep_loaded_secs", {{"seconds", 0}}), ok("null"));
    ASSERT_TRUE(eventually([&] { return count("local-asr:engine-changed") == 1; }));
    EXPECT_EQ(call("local_asr_engine_status", json::object()),
              ok(R"({"loaded":false,"modelId":null,"keepLoadedSecs":0})"));
    EXPECT_EQ(call("local_asr_test_model", {{"modelId", "qwen3-asr-1.7b"}}), rejected("本地 ASR 引擎本期仅 macOS 可用"));
    EXPECT_EQ(call("local_asr_model_dir", {{"modelId", "qwen3-asr-1.7b"}}),
              ok(json((models() / "qwen3-asr" / "qwen3-asr-1.7b").string()).dump()));
    EXPECT_EQ(call("local_asr_delete_model", {{"modelId", "qwen3-asr-1.7b"}}), ok("null"));
    EXPECT_EQ(call("local_asr_cancel_download", {{"modelId", "qwen3-asr-1.7b"}}), ok("null"));
    EXPECT_EQ(call("local_asr_release_engine", json::object()), ok("null"));
    ASSERT_TRUE(eventually([&] { return count("local-asr:engine-changed") == 2; }));
}

TEST_F(LocalAsrCommandsTest, RevealCommandsOpenTheModelFolderMadeFirstAndTheModelsRoot) {
    using Calls = std::vector<std::pair<std::string, std::string>>;
    const fs::path model = models() / "qwen3-asr" / "qwen3-asr-0.6b";
    EXPECT_EQ(call("local_asr_reveal_model_dir", {{"modelId", "qwen3-asr"}}), rejected("unknown model id: qwen3-asr"));
    EXPECT_EQ(call("local_asr_reveal_model_dir", json::object()),
              rejected("invalid args `modelId` for command `local_asr_reveal_model_dir`: command "
                       "local_asr_reveal_model_dir missing required key modelId"));
    EXPECT_TRUE(opener->calls().empty());
    EXPECT_FALSE(fs::exists(model));

    EXPECT_EQ(call("local_asr_reveal_model_dir", {{"modelId", "qwen3-asr-0.6b"}}), ok("null"));
    EXPECT_TRUE(fs::is_directory(model));
    EXPECT_EQ(call("local_asr_reveal_models_root", json::object()), ok("null"));
    EXPECT_EQ(opener->calls(), (Calls{{"open", model.string()}, {"open", models().string()}}));

    // A file where the model's folder should go: the folder cannot be made and nothing is opened.
    fs::create_directories(models() / "qwen3-asr");
    std::ofstream(models() / "qwen3-asr" / "qwen3-asr-1.7b") << "not a folder";
    const Answer blocked = call("local_asr_reveal_model_dir", {{"modelId", "qwen3-asr-1.7b"}});
    EXPECT_FALSE(blocked.ok);
    EXPECT_TRUE(
        blocked.text.starts_with("create " + (models() / "qwen3-asr" / "qwen3-asr-1.7b").string() + " failed: "))
        << blocked.text;
    EXPECT_EQ(opener->calls().size(), 2u);
}

TEST_F(LocalAsrCommandsTest, SettersAtOnceKeepBothChanges) {
    for (int round = 0; round < 100; ++round) {
        const std::string model = round % 2 ? "qwen3-asr-1.7b" : "qwen3-asr-0.6b";
        const std::string mirror = round % 2 ? "hf-mirror" : "huggingface";
        const auto answers = call_together("local_asr_set_active_model", {{"modelId", model}}, "local_asr_set_mirror",
                                           {{"mirror", mirror}});
        ASSERT_EQ(answers, std::make_pair(ok("null"), ok("null")));
        const json stored = json::parse(call("local_asr_get_settings", json::object()).text);
        ASSERT_EQ(stored["activeModel"], model) << "round " << round;
        ASSERT_EQ(stored["mirror"], mirror) << "round " << round;
    }
}

TEST_F(LocalAsrCommandsTest, RemoteInfoCommandsListTheHubAndNameTheirFailures) {
    put_paraformer(100);
    hub.put_file("Qwen/Qwen3-ASR-0.6B", "config.json", "{}", false);
    hub.put_file("Qwen/Qwen3-ASR-0.6B", "README.md", "x", false);
    auto sherpa_info =
        call("sherpa_onnx_asr_fetch_remote_info", {{"modelAlias", "paraformer-zh"}, {"mirror", "hf-mirror"}});
    ASSERT_TRUE(sherpa_info.ok) << sherpa_info.text;
    const json s = json::parse(sherpa_info.text);
    EXPECT_EQ(s["mirror"], "hf-mirror");
    EXPECT_EQ(s["files"][0]["localPath"], "model.int8.onnx");
    EXPECT_EQ(s["files"][0]["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(s["files"][1]["sha256"], nullptr);
    EXPECT_EQ(s["totalBytes"], 108);
    EXPECT_EQ(call("local_asr_fetch_remote_info", {{"modelId", "qwen3-asr-0.6b"}}),
              ok(R"({"modelId":"qwen3-asr-0.6b","mirror":"huggingface","files":[{"path":"config.json","size":2}],)"
                 R"("totalBytes":2})"));
    EXPECT_EQ(call("sherpa_onnx_asr_fetch_remote_info", {{"modelAlias", "nope"}}),
              rejected("unknown sherpa-onnx model alias: nope"));
    // A failed listing reaches the page as a sentence that says what failed: the server's refusal or its own
    // failure (with the status), or a network that does not answer; the English text stays in the log.
    EXPECT_EQ(call("local_asr_fetch_remote_info", {{"modelId", "qwen3-asr-1.7b"}}),
              rejected("模型服务器拒绝了文件清单的请求（HTTP 404），请稍后再试，或换一个下载源。"));
    hub.set_tree_status("csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09", 503);
    EXPECT_EQ(call("sherpa_onnx_asr_fetch_remote_info", {{"modelAlias", "paraformer-zh"}}),
              rejected("模型服务器出了问题（HTTP 503），没能取得模型的文件清单，请稍后再试。"));
    qwen->environment.hub.huggingface_base = "http://127.0.0.1:1";
    EXPECT_EQ(call("local_asr_fetch_remote_info", {{"modelId", "qwen3-asr-0.6b"}}),
              rejected("没能连上模型服务器，取不到模型的文件清单，请检查网络后再试。"));
}

// A hub that sends a listing's headers and then nothing keeps each listing command waiting for as long as it holds
// the connection. Five of them at once (more than the runtime once had threads for its commands) hold up none of the
// commands a user needs at once: they answer while the listings still wait.
TEST_F(LocalAsrCommandsTest, ListingsThatHangHoldUpNoCommandAUserNeedsAtOnce) {
    put_paraformer(100);
    const std::string repo = "csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09";
    hub.set_tree_stall(repo, true);
    platform::WavClip silence{{16000, 1, platform::SampleFormat::I16}, std::vector<std::uint8_t>(3200, 0)};
    add_microphone_commands(table, platform::wav_file_host(std::move(silence), "WAV: quiet room", false));
    add_dictation_commands(table);

    std::vector<std::future<Answer>> listings;
    for (int i = 0; i < 5; ++i)
        listings.push_back(call_later("sherpa_onnx_asr_fetch_remote_info", {{"modelAlias", "paraformer-zh"}}));
    auto listing_requests = [&] {
        std::size_t n = 0;
        for (const auto& r : hub.requests()) n += r.target == "/api/models/" + repo + "/tree/main";
        return n;
    };
    ASSERT_TRUE(eventually([&] { return listing_requests() == 5; }, std::chrono::seconds(30)));

    EXPECT_EQ(call("list_microphone_devices", json::object()), ok(R"([{"name":"WAV: quiet room","isDefault":true}])"));
    const Answer status = call("sherpa_onnx_asr_status", json::object());
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_EQ(json::parse(status.text)["providerId"], "sherpa-onnx-local");
    for (const char* command : {"start_dictation", "stop_dictation"})
        EXPECT_NE(call(command, json::object()), rejected("<no answer>")) << command;
    for (auto& listing : listings) EXPECT_EQ(listing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    hub.release_stalls();
    for (auto& listing : listings) {
        ASSERT_EQ(listing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_FALSE(listing.get().ok);  // the hub closed the connection without a body
    }
}

// Page commands that wait, more of them than their lane has threads (the last ones queue for a free thread), hold
// up none of the commands a user needs at once: each of those answers while every waiting command still waits.
TEST_F(LocalAsrCommandsTest, CommandsThatFillTheirLaneHoldUpNoCommandAUserNeedsAtOnce) {
    platform::WavClip silence{{16000, 1, platform::SampleFormat::I16}, std::vector<std::uint8_t>(3200, 0)};
    add_microphone_commands(table, platform::wav_file_host(std::move(silence), "WAV: quiet room", false));
    add_dictation_commands(table);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    table.add_async("wait_for_release", [&started, released](Call&) -> Reply {
        ++started;
        return released.wait_for(std::chrono::seconds(120)) == std::future_status::ready ? reply_null()
                                                                                          : reject("never released");
    });
    bool let_go = false;
    auto release_all = [&] {
        if (!std::exchange(let_go, true)) release.set_value();
    };
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } at_end{release_all};  // also when an assertion below ends the test early

    constexpr int kWaiting = 300;  // the lane of these commands has at most 256 threads
    std::vector<std::future<Answer>> waiting;
    for (int i = 0; i < kWaiting; ++i) waiting.push_back(call_later("wait_for_release", json::object()));
    ASSERT_TRUE(eventually([&] { return started.load() >= 256; }, std::chrono::seconds(60)));

    // Each is answered while the waiting commands are still held (until the release below, or two minutes).
    for (const char* command : {"list_microphone_devices", "sherpa_onnx_asr_status", "foundry_local_asr_status",
                                "start_dictation", "stop_dictation"})
        EXPECT_NE(call(command, json::object()), rejected("<no answer>")) << command;
    EXPECT_LT(started.load(), kWaiting);  // the lane was full all along
    for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    release_all();
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(w.get(), ok("null"));
    }
    EXPECT_EQ(started.load(), kWaiting);
}

// Listing commands against a hub that trickles blanks (never stalled, never done) end at the listing deadline of
// the managers' settings, and at once when the program's end stops the listings.
TEST_F(LocalAsrCommandsTest, TricklingListingsEndAtTheirDeadlineOrWhenTheProgramEnds) {
    hub.set_listings_trickle(true);
    const std::pair<const char*, json> listings[] = {
        {"sherpa_onnx_asr_fetch_remote_info", {{"modelAlias", "paraformer-zh"}}},
        {"local_asr_fetch_remote_info", {{"modelId", "qwen3-asr-0.6b"}}},
    };
    for (asr::ModelDownloadRegistry* r : {static_cast<asr::ModelDownloadRegistry*>(qwen.get()),
                                          static_cast<asr::ModelDownloadRegistry*>(sherpa_downloads.get())})
        r->environment.tuning.listing_deadline = std::chrono::seconds(2);
    for (const auto& [command, args] : listings) {
        SCOPED_TRACE(command);
        const auto start = std::chrono::steady_clock::now();
        auto answer = call_later(command, args);
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the listing has no end";
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        const Answer got = answer.get();
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.text, "模型服务器迟迟没有发完文件清单，请检查网络后再试。");
    }

    for (asr::ModelDownloadRegistry* r : {static_cast<asr::ModelDownloadRegistry*>(qwen.get()),
                                          static_cast<asr::ModelDownloadRegistry*>(sherpa_downloads.get())})
        r->environment.tuning.listing_deadline = std::chrono::minutes(3);
    std::vector<std::future<Answer>> waiting;
    for (const auto& [command, args] : listings) waiting.push_back(call_later(command, args));
    ASSERT_TRUE(eventually([&] { return hub.requests_ending_with("/tree/main") == 4; }, std::chrono::seconds(10)));
    qwen->stop_listings();
    sherpa_downloads->stop_listings();
    for (auto& answer : waiting) {  // long before their three minutes
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(answer.get(), rejected("已取消获取模型的文件清单。"));
    }
}

TEST_F(LocalAsrCommandsTest, DownloadsRunThroughTheCommandsAndCancelKeepsThePartialFile) {
    put_paraformer(3 * 8388608);
    auto cancelled = download_then_cancel_midway(2);  // the second start finds it running: nothing more
    ASSERT_TRUE(cancelled);
    const fs::path partial = models() / "sherpa-onnx" / "paraformer-zh" / "model.int8.partial";
    EXPECT_TRUE(fs::exists(partial));
    // The catalog counts what the partial file holds, as the cancelled report did.
    auto catalog = call("sherpa_onnx_asr_catalog", json::object());
    ASSERT_TRUE(catalog.ok);
    EXPECT_EQ(json::parse(catalog.text)[1]["downloadedBytes"], (*cancelled)["bytesDownloaded"]);

    hub.set_rate(0);
    EXPECT_EQ(call("sherpa_onnx_asr_download_model", {{"modelAlias", "paraformer-zh"}}), ok("null"));
    ASSERT_TRUE(reaches("paraformer-zh", "finished"));
    catalog = call("sherpa_onnx_asr_catalog", json::object());
    EXPECT_EQ(json::parse(catalog.text)[1]["cached"], true);
}

// What a stopped download shows as kept is what the next one will not fetch again. A model file of at most 8 MiB is
// fetched in one piece and starts again from its first byte, so a cancel in its middle keeps only the small file
// that was complete; the next download asks for the whole piece again.
TEST_F(LocalAsrCommandsTest, TheKeptAmountIsWhatTheNextDownloadWillNotFetchAgain) {
    put_paraformer(6 * 1024 * 1024);
    auto cancelled = download_then_cancel_midway();
    ASSERT_TRUE(cancelled);
    const fs::path dir = models() / "sherpa-onnx" / "paraformer-zh";
    ASSERT_TRUE(fs::exists(dir / "model.int8.partial"));
    ASSERT_GT(fs::file_size(dir / "model.int8.partial"), 0u) << "the piece was half way";
    const std::uint64_t kept = fs::exists(dir / "tokens.txt") ? fs::file_size(dir / "tokens.txt") : 0;
    EXPECT_EQ((*cancelled)["bytesDownloaded"], kept);
    auto catalog = call("sherpa_onnx_asr_catalog", json::object());
    ASSERT_TRUE(catalog.ok);
    EXPECT_EQ(json::parse(catalog.text)[1]["downloadedBytes"], kept);

    hub.set_rate(0);
    hub.clear_requests();
    EXPECT_EQ(call("sherpa_onnx_asr_download_model", {{"modelAlias", "paraformer-zh"}}), ok("null"));
    ASSERT_TRUE(reaches("paraformer-zh", "finished"));
    const auto gets = hub.gets_of("model.int8.onnx");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].range, "bytes=0-6291455") << "the whole piece is fetched again";
}

// A hub that answers the listing's headers and never its body: the cancel command ends the download as cancelled,
// and the next download command of the same model starts a new one.
TEST_F(LocalAsrCommandsTest, ACancelEndsADownloadStuckInItsListingAndANewOneStarts) {
    put_paraformer(100);
    hub.set_listings_hang(true);
    auto listings = [&] { return hub.requests_ending_with("/tree/main"); };
    EXPECT_EQ(call("sherpa_onnx_asr_download_model", {{"modelAlias", "paraformer-zh"}}), ok("null"));
    ASSERT_TRUE(eventually([&] { return listings() == 1; }, std::chrono::seconds(10)));
    auto cancelled = cancel_sherpa("paraformer-zh");
    ASSERT_TRUE(cancelled);

    hub.set_listings_hang(false);
    EXPECT_EQ(call("sherpa_onnx_asr_download_model", {{"modelAlias", "paraformer-zh"}}), ok("null"));
    ASSERT_TRUE(reaches("paraformer-zh", "finished"));
    EXPECT_EQ(listings(), 2u);
}

// A file served with wrong bytes fails its digest check: the download fails and the catalog does not count the
// model as downloaded; the next download fetches the file again and the model is complete.
TEST_F(LocalAsrCommandsTest, AFileWithWrongBytesLeavesTheModelNotCached) {
    put_paraformer(5000);
    hub.add_fault("model.int8.onnx", FakeModelHub::Fault::CorruptBody, 1);
    EXPECT_EQ(call("sherpa_onnx_asr_download_model", {{"modelAlias", "paraformer-zh"}}), ok("null"));
    ASSERT_TRUE(eventually([&] { return !sherpa_downloads->active("paraformer-zh"); }, std::chrono::seconds(20)));
    auto failed = last_progress("paraformer-zh");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["phase"], "failed");
    EXPECT_TRUE((*failed)["error"].get<std::string>().starts_with("SHA-256 不匹配: ")) << (*failed)["error"];
    auto catalog = call("sherpa_onnx_asr_catalog", json::object());
    ASSERT_TRUE(catalog.ok);
    EXPECT_EQ(json::parse(catalog.text)[1]["alias"], "paraformer-zh");
    EXPECT_EQ(json::parse(catalog.text)[1]["cached"], false);

    EXPECT_EQ(call("sherpa_onnx_asr_download_model", {{"modelAlias", "paraformer-zh"}}), ok("null"));
    ASSERT_TRUE(reaches("paraformer-zh", "finished"));
    EXPECT_EQ(json::parse(call("sherpa_onnx_asr_catalog", json::object()).text)[1]["cached"], true);
}

// The models folder moves with a model present and a download stalled; the download is cancelled first.
TEST_F(LocalAsrCommandsTest, MovingTheModelsFolderStopsDownloadsAndCarriesTheModels) {
    put_paraformer(100);
    fs::create_directories(models() / "qwen3-asr" / "qwen3-asr-0.6b");
    testsupport::write_text(models() / "qwen3-asr" / "qwen3-asr-0.6b" / "config.json", "{}");
    hub.put_file("Qwen/Qwen3-ASR-1.7B", "model.safetensors", random_bytes(9 * 1024 * 1024, 2));
    hub.add_fault("model.safetensors", FakeModelHub::Fault::Stall, 10);
    EXPECT_EQ(call("local_asr_download_model", {{"modelId", "qwen3-asr-1.7b"}}), ok("null"));
    ASSERT_TRUE(eventually([&] { return !hub.gets_of("model.safetensors").empty(); }, std::chrono::seconds(10)));

    const fs::path base = dir.path() / "elsewhere";
    auto moved = call("local_asr_set_models_base_dir", {{"modelsBaseDir", "  " + base.string() + "  "}});
    ASSERT_TRUE(moved.ok) << moved.text;
    const fs::path new_root = base / "Wordlark" / "models";
    EXPECT_EQ(moved, ok(R"({"modelsBaseDir":)" + json(base.string()).dump() + R"(,"modelsRootDir":)" +
                        json(new_root.string()).dump() + R"(,"isDefault":false})"));
    EXPECT_FALSE(qwen->active("qwen3-asr-1.7b"));
    EXPECT_EQ((*last_progress("qwen3-asr-1.7b"))["phase"], "cancelled");
    EXPECT_TRUE(fs::exists(new_root / "qwen3-asr" / "qwen3-asr-0.6b" / "config.json"));
    EXPECT_TRUE(fs::exists(new_root / "qwen3-asr" / "qwen3-asr-1.7b" / "model.partial"));
    EXPECT_FALSE(fs::exists(models() / "qwen3-asr"));
    EXPECT_NE(testsupport::read_text(prefs_file()).find(base.string()), std::string::npos);
    EXPECT_GE(count("local-asr:engine-changed"), 1u);

    // The same folder written differently changes nothing visible.
    EXPECT_EQ(call("local_asr_set_models_base_dir", {{"modelsBaseDir", base.string()}}), moved);
}

// Once this session has created the Foundry Local client (on the stand-in core library), that client keeps its
// models folder: a move to another folder is refused before anything is touched; the same folder still answers.
TEST_F(LocalAsrCommandsTest, AFoundryClientOfThisSessionKeepsTheModelsFolderWhereItIs) {
    fs::create_directories(models() / "sherpa-onnx" / "paraformer-zh");
    testsupport::write_text(models() / "sherpa-onnx" / "paraformer-zh" / "tokens.txt", "a 0\n");
    auto runtime = foundry ? foundry : coord->foundry_runtime;
    auto client = asr::foundry::FoundryClient::create({{"FoundryLocalCorePath", QM_FAKE_FOUNDRY_CORE}});
    ASSERT_TRUE(client) << client.error().message();
    runtime->set_client(*client);

    const fs::path base = dir.path() / "elsewhere";
    EXPECT_EQ(call("local_asr_set_models_base_dir", {{"modelsBaseDir", base.string()}}),
              rejected("Foundry Local has already been initialized in this app session; restart the app before "
                       "changing the model storage location"));
    EXPECT_TRUE(fs::exists(models() / "sherpa-onnx" / "paraformer-zh" / "tokens.txt"));
    EXPECT_FALSE(fs::exists(base));
    EXPECT_FALSE(runtime->prepare_stop.requested());
    EXPECT_EQ(coord->preferences_snapshot().localAsrModelsBaseDir, "");
    EXPECT_TRUE(call("local_asr_set_models_base_dir", {{"modelsBaseDir", ""}}).ok);
    runtime->set_client(nullptr);
}

TEST_F(LocalAsrCommandsTest, ANestedDestinationIsRefusedAndAFailedSaveMovesTheModelsBack) {
    fs::create_directories(models() / "sherpa-onnx" / "paraformer-zh");
    testsupport::write_text(models() / "sherpa-onnx" / "paraformer-zh" / "tokens.txt", "a 0\n");
    auto nested = call("local_asr_set_models_base_dir", {{"modelsBaseDir", (models() / "inner").string()}});
    ASSERT_FALSE(nested.ok);
    EXPECT_NE(nested.text.find("互相包含"), std::string::npos) << nested.text;
    EXPECT_TRUE(fs::exists(models() / "sherpa-onnx" / "paraformer-zh" / "tokens.txt"));
    // The refused folder leaves nothing behind: not the folders made to prove it writable.
    EXPECT_FALSE(fs::exists(models() / "inner"));
    // A base that already exists keeps itself; only what was made below it goes.
    fs::create_directories(models() / "kept");
    ASSERT_FALSE(call("local_asr_set_models_base_dir", {{"modelsBaseDir", (models() / "kept").string()}}).ok);
    EXPECT_TRUE(fs::is_directory(models() / "kept"));
    EXPECT_FALSE(fs::exists(models() / "kept" / "Wordlark"));

    // preferences.json cannot be replaced (a folder stands in its place): the move is undone.
    fs::remove(prefs_file());
    fs::create_directories(prefs_file() / "blocker");
    const fs::path base = dir.path() / "other";
    auto refused = call("local_asr_set_models_base_dir", {{"modelsBaseDir", base.string()}});
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(fs::exists(models() / "sherpa-onnx" / "paraformer-zh" / "tokens.txt"));
    EXPECT_FALSE(fs::exists(base / "Wordlark" / "models" / "sherpa-onnx"));
    EXPECT_EQ(coord->preferences_snapshot().localAsrModelsBaseDir, "");
}

TEST_F(LocalAsrCommandsTest, ADownloadThatDoesNotStopMakesTheMoveFailAfterTheWait) {
    // The download outlives this body (the fixture waits for it): its flag is shared, not on this stack, and set
    // however the body ends.
    auto release = std::make_shared<std::atomic<bool>>(false);
    struct Release {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Release() {
            *flag = true;
            flag->notify_all();
        }
    } at_end{release};
    ASSERT_TRUE(
        sherpa_downloads->start("sense-voice-small-zh", [release](asr::CancelHandle) { release->wait(false); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call("local_asr_set_models_base_dir", {{"modelsBaseDir", (dir.path() / "x").string()}}),
              rejected("local ASR downloads are still stopping; retry after cancellation finishes"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
    EXPECT_EQ(coord->preferences_snapshot().localAsrModelsBaseDir, "");
}

// One page over the bridge with 24 listings waiting on a hub that sends their headers and then nothing: the same
// page's calls a user needs at once are still read and answered, and every listing is answered once the hub lets go.
TEST_F(LocalAsrCommandsTest, APagesHangingListingsHoldUpNoneOfItsUrgentCalls) {
    put_paraformer(100);
    const std::string repo = "csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09";
    hub.set_tree_stall(repo, true);
    struct AtEnd {
        FakeModelHub& hub;
        ~AtEnd() { hub.release_stalls(); }
    };
    platform::WavClip silence{{16000, 1, platform::SampleFormat::I16}, std::vector<std::uint8_t>(3200, 0)};
    add_microphone_commands(table, platform::wav_file_host(std::move(silence), "WAV: quiet room", false));
    add_dictation_commands(table);
    testsupport::RunningApp running(testsupport::test_app_config(), [&](framework::Builder& b) {
        b.manage(coord);
        b.manage(sherpa_downloads);
        b.manage(sherpa);
        b.invoke_handler(table.invoke_handler());
    });
    AtEnd release_at_end{hub};  // before the app goes, also when an assertion ends the test early
    auto page = testsupport::BridgeClient::connect_page(running.handle().get_window("main")->url());
    ASSERT_TRUE(page);

    std::vector<uint64_t> listings;
    for (int i = 0; i < 24; ++i)
        listings.push_back(page->send_invoke("sherpa_onnx_asr_fetch_remote_info", {{"modelAlias", "paraformer-zh"}}));
    for (const char* command : {"sherpa_onnx_asr_status", "list_microphone_devices", "start_dictation",
                                "stop_dictation"}) {
        auto answer = page->response_to(page->send_invoke(command), 30000);
        ASSERT_TRUE(answer) << command << " got no answer while the listings waited";
        if (std::string_view(command) == "list_microphone_devices")
            EXPECT_EQ((*answer)["result"], json::parse(R"([{"name":"WAV: quiet room","isDefault":true}])"));
        if (std::string_view(command) == "sherpa_onnx_asr_status")
            EXPECT_EQ((*answer)["result"]["providerId"], "sherpa-onnx-local");
    }
    ASSERT_TRUE(eventually([&] { return hub.requests_ending_with("/tree/main") == 24; }, std::chrono::seconds(30)));

    hub.release_stalls();
    for (uint64_t id : listings) {
        auto answer = page->response_to(id, 30000);
        ASSERT_TRUE(answer) << "listing " << id << " was never answered";
        EXPECT_EQ((*answer)["ok"], false);  // the hub closed the connection without a body
    }
}

// A page connected to the bridge starts a download and hears its reports.
TEST_F(LocalAsrCommandsTest, APageOverTheBridgeHearsTheDownloadReports) {
    put_paraformer(9 * 1024 * 1024);
    testsupport::RunningApp running(testsupport::test_app_config(), [&](framework::Builder& b) {
        b.manage(coord);
        b.manage(sherpa_downloads);
        b.manage(sherpa);
        b.invoke_handler(table.invoke_handler());
    });
    const std::string origin = running.handle().bridge_origin();
    const auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    auto page =
        testsupport::BridgeClient::connect(port, testsupport::token_of(running.handle().get_window("main")->url()));
    ASSERT_TRUE(page);
    auto started = page->call("sherpa_onnx_asr_download_model", {{"modelAlias", "paraformer-zh"}, {"mirror", nullptr}});
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["result"], nullptr);
    std::vector<json> reports;
    while (reports.empty() || reports.back()["phase"] != "finished") {
        auto frame = page->next_frame(10000);
        ASSERT_TRUE(frame);
        if ((*frame).value("event", "") != "sherpa-onnx-asr-download-progress") continue;
        reports.push_back((*frame)["payload"]);
    }
    EXPECT_EQ(reports.front()["phase"], "started");
    const std::uint64_t total = 9 * 1024 * 1024 + 8;
    EXPECT_EQ(reports.back(), json({{"modelId", "paraformer-zh"}, {"file", ""}, {"fileIndex", 2}, {"fileCount", 2},
                                    {"bytesDownloaded", total}, {"bytesTotal", total}, {"phase", "finished"},
                                    {"error", nullptr}}));
    for (const auto& r : reports) EXPECT_EQ(r.size(), 8u);
}

}  // namespace
}  // namespace qm::commands::testing
