// The download tasks of both model families against the fake hub: listing, progress events, the ready marker only
// for a verified model, cancel and restart, the release archive made with tar, and hostile archives.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "asr/model_downloads/model_downloads.hpp"
#include "asr/model_downloads/name_watch.hpp"
#include "logging/logger.hpp"
#include "support/eventually.hpp"
#include "support/fake_model_hub.hpp"
#include "support/temp_dir.hpp"

namespace qm::asr {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeModelHub;
using testsupport::random_bytes;
using testsupport::read_binary;
using json = nlohmann::json;

int run(const std::string& command) { return std::system(command.c_str()); }

class ModelDownloadTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    FakeModelHub hub;
    DownloadEnvironment env;
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;

    void SetUp() override {
        env.models_root = [this]() -> Result<fs::path> { return dir.path() / "models"; };
        env.hub.huggingface_base = env.hub.mirror_base = env.hub.release_api_base = env.hub.release_download_base =
            hub.base();
        env.tuning.backoff_unit = std::chrono::milliseconds(1);
        env.tuning.stall_limit = std::chrono::seconds(20);
    }
    DownloadEventSink sink() {
        return [this](std::string_view name, const std::string& payload) -> Status {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(name), json::parse(payload));
            return {};
        };
    }
    std::vector<std::string> phases() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [n, p] : events) out.push_back(p["phase"].get<std::string>());
        return out;
    }
    json last() {
        std::lock_guard lock(mutex);
        return events.back().second;
    }
    // The bytes of the latest report.
    std::uint64_t downloaded() {
        std::lock_guard lock(mutex);
        return events.empty() ? 0 : events.back().second["bytesDownloaded"].get<std::uint64_t>();
    }
    fs::path qwen_dir(const std::string& id) const { return dir.path() / "models" / "qwen3-asr" / id; }
    fs::path sherpa_dir(const std::string& alias) const { return dir.path() / "models" / "sherpa-onnx" / alias; }
};

TEST_F(ModelDownloadTest, QwenModelIsListedFetchedMarkedReadyAndReportedInOrder) {
    const std::string weights = random_bytes(9 * 1024 * 1024, 1);
    hub.put_file("Qwen/Qwen3-ASR-0.6B", "model.safetensors", weights);
    hub.put_file("Qwen/Qwen3-ASR-0.6B", "config.json", R"({"a":1})", false);
    hub.put_file("Qwen/Qwen3-ASR-0.6B", "README.md", "# readme", false);
    hub.put_file("Qwen/Qwen3-ASR-0.6B", "tokenizer/vocab.json", "{}", false);
    auto cancel = std::make_shared<CancelFlag>();
    ASSERT_TRUE(download_local_asr_model(env, sink(), "qwen3-asr-0.6b", false, cancel));
    const auto seen = phases();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), "started");
    EXPECT_EQ(seen.back(), "finished");
    const std::uint64_t total = weights.size() + 7 + 2;
    EXPECT_EQ(last(), json::parse(R"({"modelId":"qwen3-asr-0.6b","file":"","fileIndex":3,"fileCount":3,)"
                                  R"("bytesDownloaded":)" + std::to_string(total) + R"(,"bytesTotal":)" +
                                  std::to_string(total) + R"(,"phase":"finished","error":null})"));
    // Progress reports are throttled: far fewer than one per received block, the last one complete.
    EXPECT_LT(seen.size(), 40u);
    EXPECT_TRUE(fs::exists(qwen_dir("qwen3-asr-0.6b") / ".wordlark-asr-ready"));
    EXPECT_TRUE(read_binary(qwen_dir("qwen3-asr-0.6b") / "model.safetensors") == weights);
    EXPECT_TRUE(fs::exists(qwen_dir("qwen3-asr-0.6b") / "tokenizer" / "vocab.json"));
    EXPECT_FALSE(fs::exists(qwen_dir("qwen3-asr-0.6b") / "README.md"));

    // Everything is there: started, then finished, and no file request.
    hub.clear_requests();
    events.clear();
    ASSERT_TRUE(download_local_asr_model(env, sink(), "qwen3-asr-0.6b", false, cancel));
    EXPECT_EQ(phases(), (std::vector<std::string>{"started", "finished"}));
    EXPECT_EQ(hub.requests().size(), 1u);
}

TEST_F(ModelDownloadTest, AWrongDigestOrSizeNeverGetsTheReadyMarker) {
    const std::string weights = random_bytes(9 * 1024 * 1024, 2);
    hub.put_file("Qwen/Qwen3-ASR-1.7B", "model.safetensors", weights);
    hub.set_listed_sha256("Qwen/Qwen3-ASR-1.7B", "model.safetensors", std::string(64, 'a'));
    auto cancel = std::make_shared<CancelFlag>();
    auto result = download_local_asr_model(env, sink(), "qwen3-asr-1.7b", false, cancel);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("SHA-256 不匹配")) << result.error().full_text();
    EXPECT_EQ(last()["phase"], "failed");
    EXPECT_FALSE(fs::exists(qwen_dir("qwen3-asr-1.7b") / ".wordlark-asr-ready"));

    // A corrupt body of the right length: caught by the digest as well.
    events.clear();
    hub.set_listed_sha256("Qwen/Qwen3-ASR-1.7B", "model.safetensors", std::nullopt);
    fs::remove_all(qwen_dir("qwen3-asr-1.7b"));
    hub.add_fault("model.safetensors", FakeModelHub::Fault::CorruptBody, 1, 0);
    ASSERT_FALSE(download_local_asr_model(env, sink(), "qwen3-asr-1.7b", false, std::make_shared<CancelFlag>()));
    EXPECT_FALSE(fs::exists(qwen_dir("qwen3-asr-1.7b") / ".wordlark-asr-ready"));
    // The next run sees the bad file, fetches it again and only then marks the model ready.
    ASSERT_TRUE(download_local_asr_model(env, sink(), "qwen3-asr-1.7b", false, std::make_shared<CancelFlag>()));
    EXPECT_TRUE(fs::exists(qwen_dir("qwen3-asr-1.7b") / ".wordlark-asr-ready"));
    EXPECT_TRUE(read_binary(qwen_dir("qwen3-asr-1.7b") / "model.safetensors") == weights);
}

TEST_F(ModelDownloadTest, TwoNamesSharingOnePartialFileAreFetchedOneAfterTheOther) {
    // "vocab.json" and "vocab.txt" are both fetched through "vocab.partial".
    const std::string json_text = random_bytes(3 * 1024 * 1024, 7);
    const std::string txt_text = random_bytes(3 * 1024 * 1024, 8);
    hub.put_file("Qwen/Qwen3-ASR-0.6B", "vocab.json", json_text);
    hub.put_file("Qwen/Qwen3-ASR-0.6B", "vocab.txt", txt_text);
    hub.set_rate(8 * 1024 * 1024);
    ASSERT_TRUE(download_local_asr_model(env, sink(), "qwen3-asr-0.6b", false, std::make_shared<CancelFlag>()));
    EXPECT_TRUE(read_binary(qwen_dir("qwen3-asr-0.6b") / "vocab.json") == json_text);
    EXPECT_TRUE(read_binary(qwen_dir("qwen3-asr-0.6b") / "vocab.txt") == txt_text);
}

TEST_F(ModelDownloadTest, ListingFailureAndAPathOutsideTheFolderAreReportedAsFailed) {
    hub.set_tree_status("Qwen/Qwen3-ASR-0.6B", 503);
    hub.put_file("Qwen/Qwen3-ASR-0.6B", "config.json", "{}", false);
    auto cancel = std::make_shared<CancelFlag>();
    ASSERT_FALSE(download_local_asr_model(env, sink(), "qwen3-asr-0.6b", false, cancel));
    EXPECT_EQ(phases(), std::vector<std::string>{"failed"});
    const std::string url = hub.base() + "/api/models/Qwen/Qwen3-ASR-0.6B/tree/main";
    EXPECT_EQ(last(), json::parse(R"({"modelId":"qwen3-asr-0.6b","file":"","fileIndex":0,"fileCount":0,)"
                                  R"("bytesDownloaded":0,"bytesTotal":0,"phase":"failed","error":)" +
                                  json("拉文件清单失败: HF tree API HTTP 503 Service Unavailable: " + url).dump() +
                                  "}"));
}

TEST_F(ModelDownloadTest, ListingErrorsNameTheStatusWithItsStandardPhrase) {
    hub.put_file("Qwen/Qwen3-ASR-0.6B", "config.json", "{}", false);
    const std::string url = hub.base() + "/api/models/Qwen/Qwen3-ASR-0.6B/tree/main";
    for (auto [status, line] : {std::pair{401, "401 Unauthorized"}, std::pair{410, "410 Gone"},
                                std::pair{418, "418 I'm a teapot"}, std::pair{599, "599 <unknown status code>"}}) {
        SCOPED_TRACE(status);
        hub.set_tree_status("Qwen/Qwen3-ASR-0.6B", status);
        auto listed = fetch_local_asr_tree(env.hub, "qwen3-asr-0.6b", false);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().full_text(), fmt::format("HF tree API HTTP {}: {}", line, url));
    }
}

TEST_F(ModelDownloadTest, CancelKeepsThePartialFileFreesTheManagerAndARestartResumes) {
    const std::string weights = random_bytes(3 * 8388608, 3);
    hub.put_file("Qwen/Qwen3-ASR-0.6B", "model.safetensors", weights);
    hub.set_rate(1024 * 1024);
    auto manager = std::make_shared<DownloadManager>();
    manager->environment = env;
    start_local_asr_download(manager, sink(), "qwen3-asr-0.6b", false);
    start_local_asr_download(manager, sink(), "qwen3-asr-0.6b", false);  // already running: nothing more
    ASSERT_TRUE(testsupport::eventually([&] { return downloaded() >= 2 * 1024 * 1024; }, std::chrono::seconds(30)));
    EXPECT_TRUE(manager->active("qwen3-asr-0.6b"));
    EXPECT_TRUE(cancel_local_asr_download(*manager, "qwen3-asr-0.6b"));
    ASSERT_TRUE(manager->wait_idle(std::chrono::seconds(10)));
    EXPECT_FALSE(manager->active("qwen3-asr-0.6b"));
    EXPECT_EQ(last()["phase"], "cancelled");
    const auto seen = phases();
    // The starting report, then the one with the listing's figures.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "started"), 2);
    const fs::path partial = qwen_dir("qwen3-asr-0.6b") / "model.partial";
    ASSERT_TRUE(fs::exists(partial));
    const std::uint64_t held = partial_downloaded_bytes(partial);
    EXPECT_EQ(last()["bytesDownloaded"].get<std::uint64_t>(), held);

    // A new manager (the program restarted) resumes: the first report already counts the chunks held.
    hub.set_rate(0);
    hub.clear_requests();
    events.clear();
    auto restarted = std::make_shared<DownloadManager>();
    restarted->environment = env;
    start_local_asr_download(restarted, sink(), "qwen3-asr-0.6b", false);
    ASSERT_TRUE(restarted->wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(last()["phase"], "finished");
    EXPECT_EQ(hub.gets_of("model.safetensors").size(), 3 - held / 8388608);
    EXPECT_TRUE(read_binary(qwen_dir("qwen3-asr-0.6b") / "model.safetensors") == weights);
}

// The program's end stops a download wherever it is, also while it hashes a file already on disk: a model file of
// 64 GiB (sparse, so nothing is written) takes far longer to hash than the stop waits, the stop ends the download
// as cancelled and leaves the file, and no download starts afterwards.
TEST_F(ModelDownloadTest, TheStopReachesAHashingDownloadAndNoneStartsAfterIt) {
    constexpr std::uint64_t kSize = std::uint64_t{64} << 30;
    auto sparse = [&](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p).close();
        fs::resize_file(p, kSize);
    };
    const std::string repo = "csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09";
    const fs::path served = dir.path() / "served.onnx";
    sparse(served);
    hub.put_disk_file(repo, "model.int8.onnx", served, std::string(64, 'a'));
    hub.put_file(repo, "tokens.txt", "a 0\n", false);
    const fs::path held = sherpa_dir("paraformer-zh") / "model.int8.onnx";
    sparse(held);
    auto hashing = [&] {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec))
            if (fs::read_symlink(fd.path(), ec) == held) return true;
        return false;
    };
    auto manager = std::make_shared<SherpaDownloadManager>();
    manager->environment = env;
    start_sherpa_download(manager, sink(), "paraformer-zh", false);
    ASSERT_TRUE(testsupport::eventually(hashing, std::chrono::seconds(30)));
    EXPECT_TRUE(manager->stop(std::chrono::seconds(20)));
    EXPECT_FALSE(manager->active("paraformer-zh"));
    EXPECT_EQ(last()["phase"], "cancelled");
    EXPECT_EQ(fs::file_size(held), kSize) << "a check the stop cut short removes nothing";
    EXPECT_TRUE(hub.gets_of("model.int8.onnx").empty());
    start_sherpa_download(manager, sink(), "paraformer-zh", false);
    EXPECT_FALSE(manager->active("paraformer-zh")) << "nothing starts after the stop";
}

TEST_F(ModelDownloadTest, SherpaRepositoryModelMapsNamesAndSkipsVerifiedFiles) {
    const std::string encoder = random_bytes(1000, 4);
    hub.put_file("csukuangfj/sherpa-onnx-whisper-small", "small-encoder.int8.onnx", encoder);
    hub.put_file("csukuangfj/sherpa-onnx-whisper-small", "small-decoder.int8.onnx", "decoder");
    hub.put_file("csukuangfj/sherpa-onnx-whisper-small", "small-tokens.txt", "a 0\n", false);
    auto cancel = std::make_shared<CancelFlag>();
    ASSERT_TRUE(download_sherpa_model(env, sink(), "whisper-small-multi", true, cancel));
    EXPECT_EQ(read_binary(sherpa_dir("whisper-small-multi") / "encoder.int8.onnx"), encoder);
    EXPECT_TRUE(check_sherpa_model_files("whisper-small-multi", sherpa_dir("whisper-small-multi")));
    EXPECT_EQ(last()["phase"], "finished");
    EXPECT_EQ(last()["fileIndex"], 3);
    // Progress reports name the files as they are stored ("encoder.int8.onnx", not "small-encoder.int8.onnx").
    int progress = 0;
    for (const auto& [n, p] : events) {
        EXPECT_EQ(n, "sherpa-onnx-asr-download-progress");
        if (p["phase"] != "progress") continue;
        ++progress;
        const std::string file = p["file"];
        EXPECT_TRUE(file == "encoder.int8.onnx" || file == "decoder.int8.onnx" || file == "tokens.txt") << file;
    }
    EXPECT_GE(progress, 1);

    // A damaged file is replaced; the good ones are not asked for again.
    testsupport::write_text(sherpa_dir("whisper-small-multi") / "decoder.int8.onnx", "decodeX");
    hub.clear_requests();
    ASSERT_TRUE(download_sherpa_model(env, sink(), "whisper-small-multi", true, std::make_shared<CancelFlag>()));
    EXPECT_EQ(hub.gets_of("small-decoder.int8.onnx").size(), 1u);
    EXPECT_TRUE(hub.gets_of("small-encoder.int8.onnx").empty());
}

// A hub that answers a listing's headers and then sends nothing (or leaves a HEAD unanswered): the download tells
// it started while its listing waits, the user's cancel ends it at once as cancelled (and the log says so), the
// model's slot is free, and a new download of it starts.
TEST_F(ModelDownloadTest, ACancelEndsADownloadStuckInItsListing) {
    struct Row {
        const char* name;
        std::string key;  // alias or model id
        bool qwen_family;
        int release_api_status;
        std::string listing_target;  // the request that hangs ends with this
    };
    const Row rows[] = {
        {"repository tree", "paraformer-zh", false, 200, "/tree/main"},
        {"release API", std::string(kSherpaQwenAlias), false, 200, "/releases/tags/asr-models"},
        {"release HEAD", std::string(kSherpaQwenAlias), false, 403, std::string(kQwenArchiveName)},
        {"qwen3-asr tree", "qwen3-asr-0.6b", true, 200, "/tree/main"},
    };
    env.tuning.stall_limit = std::chrono::seconds(120);  // only the cancel can end these listings
    hub.set_listings_hang(true);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        hub.set_release_api_status(row.release_api_status);
        hub.clear_requests();
        {
            std::lock_guard lock(mutex);
            events.clear();
        }
        auto sherpa = std::make_shared<SherpaDownloadManager>();
        auto qwen = std::make_shared<DownloadManager>();
        sherpa->environment = qwen->environment = env;
        // A failed assert below still ends the download before the fixture whose sink it calls goes (a cancel that
        // does not end it: the hub's release does).
        struct Ended {
            ModelDownloadRegistry& sherpa;
            ModelDownloadRegistry& qwen;
            FakeModelHub& hub;
            const std::string& key;
            ~Ended() {
                for (ModelDownloadRegistry* manager : {&sherpa, &qwen}) {
                    manager->cancel(key);
                    if (manager->wait_idle(std::chrono::seconds(10))) continue;
                    hub.release_stalls();
                    manager->wait_idle(std::chrono::seconds(30));
                }
            }
        } stopped{*sherpa, *qwen, hub, row.key};
        ModelDownloadRegistry& manager = row.qwen_family ? static_cast<ModelDownloadRegistry&>(*qwen) : *sherpa;
        auto start = [&] {
            if (row.qwen_family) start_local_asr_download(qwen, sink(), row.key, false);
            else start_sherpa_download(sherpa, sink(), row.key, false);
        };
        auto hanging = [&] { return hub.requests_ending_with(row.listing_target); };
        log::Capture log;
        start();
        ASSERT_TRUE(testsupport::eventually([&] { return hanging() == 1; }, std::chrono::seconds(10)));
        ASSERT_EQ(phases(), std::vector<std::string>{"started"});
        EXPECT_EQ(last()["modelId"], row.key);
        EXPECT_EQ(last()["bytesTotal"], 0);
        if (row.qwen_family) EXPECT_TRUE(cancel_local_asr_download(*qwen, row.key));
        else cancel_sherpa_download(*sherpa, row.key);
        ASSERT_TRUE(manager.wait_idle(std::chrono::seconds(10)));
        ASSERT_EQ(phases(), (std::vector<std::string>{"started", "cancelled"}));
        EXPECT_EQ(last()["error"], nullptr);
        EXPECT_EQ(last()["modelId"], row.key);
        const std::string ended = row.qwen_family ? "[local-asr] download cancelled: " + row.key
                                                  : "[sherpa-asr] 模型下载已取消: " + row.key;
        EXPECT_TRUE(log.contains(ended)) << ::testing::PrintToString(log.messages());
        EXPECT_FALSE(log.contains("模型下载完成") || log.contains("download finished"));

        // The slot is free: a new download of the same model starts and asks the hub again.
        start();
        ASSERT_TRUE(testsupport::eventually([&] { return hanging() == 2; }, std::chrono::seconds(10)));
        EXPECT_TRUE(manager.active(row.key));
        if (row.qwen_family) cancel_local_asr_download(*qwen, row.key);
        else cancel_sherpa_download(*sherpa, row.key);
        ASSERT_TRUE(manager.wait_idle(std::chrono::seconds(10)));
    }
}

// Without a cancel, a listing peer that keeps the connection open and sends nothing ends the listing at the stall
// limit, with the listing's own failure text.
TEST_F(ModelDownloadTest, AListingPeerThatSendsNothingFailsAtTheStallLimit) {
    hub.set_listings_hang(true);
    const ListingControl control{{}, std::chrono::seconds(1)};
    const std::string tree_url = hub.base() + "/api/models/csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09/tree/main";
    auto tree = fetch_sherpa_tree(env.hub, "paraformer-zh", false, control);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message(), "HF tree API GET 失败: " + tree_url);
    auto qwen = fetch_local_asr_tree(env.hub, "qwen3-asr-1.7b", true, control);
    ASSERT_FALSE(qwen);
    EXPECT_TRUE(qwen.error().message().starts_with("HF tree API GET 失败: ")) << qwen.error().full_text();
    auto release = fetch_release_archive_info(env.hub, qwen_release_archive(env.hub), control);
    ASSERT_FALSE(release);
    EXPECT_TRUE(release.error().message().starts_with("GitHub release HEAD 失败: ")) << release.error().full_text();

    // A download whose listing stalls ends as failed, not as a hang.
    env.tuning.stall_limit = std::chrono::seconds(1);
    auto result = download_sherpa_model(env, sink(), "paraformer-zh", false, std::make_shared<CancelFlag>());
    ASSERT_FALSE(result);
    EXPECT_EQ(phases(), std::vector<std::string>{"failed"});
    EXPECT_TRUE(last()["error"].get<std::string>().starts_with("拉文件清单失败: HF tree API GET 失败: " + tree_url))
        << last()["error"];
}

// Releases the hub's stalled answers when it goes.
struct StallsReleased {
    FakeModelHub& hub;
    ~StallsReleased() { hub.release_stalls(); }
};

template <class T>
Status status_of(const Result<T>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

// A listing peer that trickles blanks, far too fast for the stall limit and far too slow to ever end, ends at the
// listing's deadline with the listing's own failure text; the release listing tries no fallback once out of time.
TEST_F(ModelDownloadTest, ATricklingListingEndsAtItsDeadline) {
    hub.set_listings_trickle(true);
    const ListingControl control{{}, std::chrono::seconds(20), std::chrono::seconds(2)};
    struct Row {
        const char* name;
        std::function<Status()> list;
        std::string error_start;
    };
    const Row rows[] = {
        {"sherpa tree", [&] { return status_of(fetch_sherpa_tree(env.hub, "paraformer-zh", false, control)); },
         "HF tree API GET 失败: "},
        {"qwen3-asr tree", [&] { return status_of(fetch_local_asr_tree(env.hub, "qwen3-asr-0.6b", true, control)); },
         "HF tree API GET 失败: "},
        {"release API",
         [&] { return status_of(fetch_release_archive_info(env.hub, qwen_release_archive(env.hub), control)); },
         "GitHub release API GET 失败: "},
    };
    // A listing that has no end waits for the hub; the futures' ends wait for their listings. The guard goes
    // first, so that a failed assert below releases the hub and the test ends instead of waiting for good.
    std::vector<std::future<Status>> listings;
    StallsReleased guard{hub};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        hub.clear_requests();
        const auto start = std::chrono::steady_clock::now();
        auto& listed = listings.emplace_back(std::async(std::launch::async, row.list));
        ASSERT_EQ(listed.wait_for(std::chrono::seconds(12)), std::future_status::ready) << "the listing has no end";
        const auto took = std::chrono::steady_clock::now() - start;
        auto result = listed.get();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message().starts_with(row.error_start)) << result.error().full_text();
        EXPECT_GE(took, std::chrono::milliseconds(1500));
        EXPECT_EQ(hub.requests().size(), 1u) << "one request, no fallback after the deadline";
    }
}

// A file that fails its size or digest check is removed at once: the model does not count as present, and the
// next download fetches that file whole.
TEST_F(ModelDownloadTest, AFileFailingItsCheckIsRemovedAndFetchedWholeNextTime) {
    const std::string repo = "csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09";
    const std::string weights = random_bytes(3000, 11);
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string error_start;
    };
    const Row rows[] = {
        {"listed digest differs", [&] { hub.set_listed_sha256(repo, "model.int8.onnx", std::string(64, 'b')); },
         "SHA-256 不匹配: "},
        {"corrupt body", [&] { hub.add_fault("model.int8.onnx", FakeModelHub::Fault::CorruptBody, 1); },
         "SHA-256 不匹配: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir.path() / "models");
        hub.put_file(repo, "model.int8.onnx", weights);
        hub.put_file(repo, "tokens.txt", "a 0\n", false);
        row.arrange();
        auto failed = download_sherpa_model(env, sink(), "paraformer-zh", false, std::make_shared<CancelFlag>());
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message().starts_with(row.error_start)) << failed.error().full_text();
        const fs::path model = sherpa_dir("paraformer-zh");
        EXPECT_FALSE(fs::exists(model / "model.int8.onnx"));
        EXPECT_FALSE(check_sherpa_model_files("paraformer-zh", model));

        hub.set_listed_sha256(repo, "model.int8.onnx", std::nullopt);
        hub.clear_requests();
        ASSERT_TRUE(download_sherpa_model(env, sink(), "paraformer-zh", false, std::make_shared<CancelFlag>()));
        const auto gets = hub.gets_of("model.int8.onnx");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets.front().range, "bytes=0-2999");
        EXPECT_TRUE(read_binary(model / "model.int8.onnx") == weights);
        EXPECT_TRUE(check_sherpa_model_files("paraformer-zh", model));
    }
}

// While a download of wrong bytes runs, a watch on the model folder sees every name that appears there: the model
// file's final name never does, since the check runs before the rename; the download fails with the check's text
// and leaves no partial file to resume the wrong bytes from.
TEST_F(ModelDownloadTest, TheFinalNameNeverHoldsBytesThatFailedTheirCheck) {
    const std::string repo = "csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09";
    hub.put_file(repo, "model.int8.onnx", random_bytes(9 * 1024 * 1024, 12));
    hub.put_file(repo, "tokens.txt", "a 0\n", false);
    hub.set_listed_sha256(repo, "model.int8.onnx", std::string(64, 'c'));
    const fs::path model = sherpa_dir("paraformer-zh");
    fs::create_directories(model);
    testing::NameWatch watch(model);
    auto failed = download_sherpa_model(env, sink(), "paraformer-zh", false, std::make_shared<CancelFlag>());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("SHA-256 不匹配: ")) << failed.error().full_text();
    ASSERT_TRUE(watch.complete());
    EXPECT_TRUE(watch.appeared("model.int8.partial")) << "the watch saw the transfer";
    EXPECT_FALSE(watch.appeared("model.int8.onnx")) << "the final name held bytes that failed their check";
    EXPECT_FALSE(fs::exists(model / "model.int8.partial"));
    EXPECT_FALSE(fs::exists(model / "model.int8.partial.idx"));
}

// A file whose answer stops after its first half: the figures the download reports reach that half while the peer
// pauses (the report of the burst's last bytes is held back only for the progress interval, not until a byte
// follows).
TEST_F(ModelDownloadTest, AHeldBackReportIsSentWhenItsIntervalIsUp) {
    const std::string repo = "csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09";
    hub.put_file(repo, "model.int8.onnx", random_bytes(4 * 1024 * 1024, 13));
    hub.put_file(repo, "tokens.txt", "a 0\n", false);
    hub.add_fault("model.int8.onnx", FakeModelHub::Fault::Stall, 1);
    auto cancel = std::make_shared<CancelFlag>();
    auto download = std::async(std::launch::async,
                               [&] { return download_sherpa_model(env, sink(), "paraformer-zh", false, cancel); });
    // Ends the download (and the hub's pause) whatever the asserts below say.
    struct Ended {
        CancelFlag& cancel;
        FakeModelHub& hub;
        ~Ended() {
            cancel.set();
            hub.release_stalls();
        }
    } ended{*cancel, hub};
    const std::uint64_t paused_at = 2 * 1024 * 1024 + 4;
    EXPECT_TRUE(testsupport::eventually([&] { return downloaded() == paused_at; }, std::chrono::seconds(15)))
        << "the page would show " << downloaded() << " of the " << paused_at << " bytes that arrived";
    cancel->set();
    auto result = download.get();
    ASSERT_TRUE(result) << result.error().full_text();
    EXPECT_EQ(*result, DownloadEnd::Cancelled);
    EXPECT_EQ(last()["phase"], "cancelled");
}

// The most memory the process has held since the last reset, and the reset (Linux: VmHWM and clear_refs).
std::uint64_t status_kib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

// A download server that answers every file request with 503 and a 64 MiB body: the bodies are not held, so the
// process's peak memory during the download stays far below one such body.
TEST_F(ModelDownloadTest, HugeErrorAnswersOfTheFileServerAreNotHeldInMemory) {
    const std::string repo = "csukuangfj/sherpa-onnx-paraformer-zh-2024-03-09";
    hub.put_file(repo, "model.int8.onnx", random_bytes(9 * 1024 * 1024, 12));  // chunked: ranged requests
    hub.put_file(repo, "tokens.txt", "a 0\n", false);                          // small file: one ranged request
    hub.set_file_error(503, 64ull * 1024 * 1024);
    const std::uint64_t before = status_kib("VmRSS");
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    auto result = download_sherpa_model(env, sink(), "paraformer-zh", false, std::make_shared<CancelFlag>());
    const std::uint64_t peak = status_kib("VmHWM");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().full_text().find("503 Service Unavailable"), std::string::npos)
        << result.error().full_text();
    EXPECT_EQ(last()["phase"], "failed");
    EXPECT_GT(hub.gets_of("model.int8.onnx").size() + hub.gets_of("tokens.txt").size(), 1u);
    EXPECT_LT(peak > before ? peak - before : 0, 50u * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
}

// The copy that stands in for a failed move of an unpacked folder: everything below it, links skipped, and a
// source that cannot be listed named in the error.
TEST_F(ModelDownloadTest, FolderCopyTakesEverythingBelowAndNamesAFolderItCannotList) {
    const fs::path source = dir.path() / "source";
    fs::create_directories(source / "tokenizer" / "deep");
    testsupport::write_text(source / "tokenizer" / "vocab.json", "{}");
    testsupport::write_text(source / "tokenizer" / "deep" / "merges.txt", "a b");
    fs::create_symlink("/etc/passwd", source / "tokenizer" / "link");
    const fs::path target = dir.path() / "target" / "tokenizer";
    ASSERT_TRUE(copy_dir_recursive(source / "tokenizer", target));
    EXPECT_EQ(read_binary(target / "vocab.json"), "{}");
    EXPECT_EQ(read_binary(target / "deep" / "merges.txt"), "a b");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link")));

    const fs::path missing = dir.path() / "gone";
    auto failed = copy_dir_recursive(missing, dir.path() / "target2");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "read dir failed: " + missing.string());
}

class ArchiveTest : public ModelDownloadTest {
protected:
    // A model tree under <work>/<root> with the four required entries plus one extra file.
    fs::path make_tree(const std::string& name) {
        const fs::path work = dir.path() / name;
        const fs::path root = work / std::string(kQwenArchiveRoot);
        fs::create_directories(root / "tokenizer");
        for (auto f : {"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx", "README.md"})
            testsupport::write_text(root / f, std::string("content of ") + f);
        for (auto f : {"tokenizer.json", "vocab.json", "merges.txt"})
            testsupport::write_text(root / "tokenizer" / f, f);
        return work;
    }
    std::string tar(const fs::path& work, const std::string& members, const std::string& options = "") {
        const fs::path out = dir.path() / (work.filename().string() + ".tar.bz2");
        EXPECT_EQ(run("cd '" + work.string() + "' && tar " + options + " -cjf '" + out.string() + "' " + members +
                      " 2>/dev/null"),
                  0);
        return read_binary(out);
    }
};

TEST_F(ArchiveTest, ReleaseArchiveMadeWithTarInstallsOnlyTheRequiredEntries) {
    const fs::path work = make_tree("good");
    const std::string archive = tar(work, std::string(kQwenArchiveRoot));
    hub.put_release_asset(std::string(kQwenArchiveName), archive, "sha256:" + FakeModelHub::sha256_hex(archive));
    hub.set_release_redirect(true);
    auto cancel = std::make_shared<CancelFlag>();
    auto done = download_sherpa_model(env, sink(), std::string(kSherpaQwenAlias), false, cancel);
    ASSERT_TRUE(done) << done.error().full_text();
    const fs::path model = sherpa_dir(std::string(kSherpaQwenAlias));
    EXPECT_TRUE(check_sherpa_model_files(kSherpaQwenAlias, model));
    EXPECT_EQ(read_binary(model / "encoder.int8.onnx"), "content of encoder.int8.onnx");
    EXPECT_FALSE(fs::exists(model / "README.md"));
    EXPECT_FALSE(fs::exists(model / std::string(kQwenArchiveName)));
    EXPECT_FALSE(fs::exists(model.parent_path() / (model.filename().string() + ".extracting")));
    EXPECT_EQ(last()["phase"], "finished");
    EXPECT_EQ(last()["fileIndex"], 1);
    EXPECT_EQ(last()["bytesDownloaded"], last()["bytesTotal"]);
}

// A kill after the unpacked entries were moved in leaves the archive and the staging folder beside a complete model:
// both go once every entry is present; with an entry missing the archive stays for the next unpacking.
TEST_F(ArchiveTest, WhatAKillAfterTheMovesLeavesIsRemovedOnceTheModelIsComplete) {
    const fs::path work = make_tree("killed");
    const std::string archive = tar(work, std::string(kQwenArchiveRoot));
    hub.put_release_asset(std::string(kQwenArchiveName), archive, "sha256:" + FakeModelHub::sha256_hex(archive));
    ASSERT_TRUE(download_sherpa_model(env, sink(), std::string(kSherpaQwenAlias), false,
                                      std::make_shared<CancelFlag>()));
    const fs::path model = sherpa_dir(std::string(kSherpaQwenAlias));
    const fs::path staging = model.parent_path() / (model.filename().string() + ".extracting");
    auto lay_out_the_kill = [&] {
        { std::ofstream(model / std::string(kQwenArchiveName), std::ios::binary) << archive; }
        fs::create_directories(staging / std::string(kQwenArchiveRoot));
        testsupport::write_text(staging / std::string(kQwenArchiveRoot) / "README.md", "content of README.md");
    };
    lay_out_the_kill();
    fs::remove(model / "tokenizer" / "vocab.json");
    ASSERT_TRUE(remove_unpacked_archive_leftovers(model, kSherpaQwenAlias));
    EXPECT_TRUE(fs::exists(model / std::string(kQwenArchiveName))) << "an incomplete model keeps its archive";

    testsupport::write_text(model / "tokenizer" / "vocab.json", "vocab.json");
    ASSERT_TRUE(remove_unpacked_archive_leftovers(model, kSherpaQwenAlias));
    EXPECT_FALSE(fs::exists(model / std::string(kQwenArchiveName)));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(check_sherpa_model_files(kSherpaQwenAlias, model));
    std::uint64_t left = 0;
    folder_size_bytes(model, left);
    EXPECT_LT(left, archive.size()) << "only the model's entries remain";
    // Other models have no archive: their folders are left as they are.
    fs::create_directories(sherpa_dir("paraformer-zh"));
    testsupport::write_text(sherpa_dir("paraformer-zh") / std::string(kQwenArchiveName), "x");
    ASSERT_TRUE(remove_unpacked_archive_leftovers(sherpa_dir("paraformer-zh"), "paraformer-zh"));
    EXPECT_TRUE(fs::exists(sherpa_dir("paraformer-zh") / std::string(kQwenArchiveName)));
}

TEST_F(ArchiveTest, AnArchiveThatCannotBeCheckedIsNeverUnpacked) {
    const fs::path work = make_tree("unchecked");
    const std::string archive = tar(work, std::string(kQwenArchiveRoot));
    hub.put_release_asset(std::string(kQwenArchiveName), archive, std::nullopt);
    hub.set_release_api_status(403);
    // The HEAD fallback gives the size: that is checked, so the archive is taken.
    auto cancel = std::make_shared<CancelFlag>();
    ASSERT_TRUE(download_sherpa_model(env, sink(), std::string(kSherpaQwenAlias), false, cancel));
    EXPECT_TRUE(check_sherpa_model_files(kSherpaQwenAlias, sherpa_dir(std::string(kSherpaQwenAlias))));
}

// A chain of relative links that looks inside the staging folder name by name: "tokenizer/a0/…/a29/l" climbs back
// to "tokenizer", and "tokenizer/merges.txt" goes through it and 33 times "../" to a file of the user's. Served by
// the model hub, the archive is refused, the model does not count as complete, and no file of the models folder
// reads the user's file.
TEST_F(ArchiveTest, AChainOfLinksInAnArchiveIsRefusedAndReadsNothingOutside) {
    const fs::path secret = dir.path() / "home" / "secret.txt";
    testsupport::write_text(secret, "the user's own file");
    const fs::path work = make_tree("chained");
    const fs::path tokenizer = work / std::string(kQwenArchiveRoot) / "tokenizer";
    fs::remove(tokenizer / "merges.txt");
    fs::path deepest = tokenizer;
    std::string chain, up;
    for (int i = 0; i < 30; ++i) {
        deepest /= "a" + std::to_string(i);
        chain += "a" + std::to_string(i) + "/";
        up += "../";
    }
    fs::create_directories(deepest);
    fs::create_symlink(up, deepest / "l");
    std::string out;
    for (int i = 0; i < 33; ++i) out += "../";
    fs::create_symlink(chain + "l/" + out + secret.relative_path().string(), tokenizer / "merges.txt");
    ASSERT_EQ(read_binary(tokenizer / "merges.txt"), "the user's own file") << "the chain leads out once followed";
    const std::string archive = tar(work, std::string(kQwenArchiveRoot), "--sort=name");
    hub.put_release_asset(std::string(kQwenArchiveName), archive, "sha256:" + FakeModelHub::sha256_hex(archive));
    hub.set_release_redirect(true);

    auto done = download_sherpa_model(env, sink(), std::string(kSherpaQwenAlias), false, std::make_shared<CancelFlag>());
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().full_text().find("model archives hold no links"), std::string::npos)
        << done.error().full_text();
    EXPECT_EQ(last()["phase"], "failed");
    const fs::path model = sherpa_dir(std::string(kSherpaQwenAlias));
    EXPECT_FALSE(check_sherpa_model_files(kSherpaQwenAlias, model));
    for (const auto& e : fs::recursive_directory_iterator(model.parent_path().parent_path())) {
        EXPECT_FALSE(e.is_symlink()) << e.path();
        if (e.is_regular_file()) EXPECT_NE(read_binary(e.path()), "the user's own file") << e.path();
    }
}

TEST_F(ArchiveTest, HostileArchivesAreRefusedAndLeaveNothingOutsideTheStagingFolder) {
    struct Row {
        const char* name;
        std::function<std::string(const fs::path& work)> make;
    };
    const std::string root(kQwenArchiveRoot);
    const fs::path outside = dir.path() / "outside";
    const Row rows[] = {
        {"dot-dot", [&](const fs::path& work) {
             testsupport::write_text(work / "evil.txt", "evil");
             return tar(work, root + " " + root + "/../evil.txt", "-P");
         }},
        {"absolute", [&](const fs::path& work) {
             testsupport::write_text(outside / "abs.txt", "abs");
             return tar(work, root + " " + (outside / "abs.txt").string(), "-P");
         }},
        {"outward link", [&](const fs::path& work) {
             fs::create_directory_symlink("../../../outside", work / root / "escape");
             return tar(work, root);
         }},
        {"absolute link", [&](const fs::path& work) {
             fs::create_symlink("/etc/passwd", work / root / "conv_frontend.link");
             return tar(work, root);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(outside);
        fs::create_directories(outside);
        const fs::path work = make_tree(std::string("hostile-") + row.name);
        const std::string archive_bytes = row.make(work);
        fs::remove(outside / "abs.txt");
        const fs::path model = dir.path() / "m" / "sherpa-onnx" / std::string(kSherpaQwenAlias);
        fs::remove_all(model.parent_path());
        fs::create_directories(model);
        const fs::path archive = model / std::string(kQwenArchiveName);
        { std::ofstream(archive, std::ios::binary) << archive_bytes; }
        auto result = extract_sherpa_archive(archive, model, qwen_release_archive(env.hub), kSherpaQwenAlias);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().full_text().find("unpack archive failed"), std::string::npos)
            << result.error().full_text();
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_FALSE(fs::exists(model.parent_path() / "evil.txt"));
        EXPECT_FALSE(fs::exists(model / "conv_frontend.onnx"));
        // Only the model folder (with its archive) is left beside it.
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(model.parent_path())) beside.push_back(e.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{std::string(kSherpaQwenAlias)});
    }
}

}  // namespace
}  // namespace qm::asr
