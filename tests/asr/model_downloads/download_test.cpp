// The resumable model-file transfer against the local fake hub: the three ways of fetching, resume from the chunk
// index, a fault table (200 for a range, 416, a short body, a stall, a changed file), and the bookkeeping on disk.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "asr/model_downloads/download.hpp"
#include "asr/model_downloads/name_watch.hpp"
#include "support/eventually.hpp"
#include "support/fake_model_hub.hpp"
#include "support/temp_dir.hpp"

namespace qm::asr {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeModelHub;
using testsupport::random_bytes;
using testsupport::read_binary;

constexpr const char* kRepo = "owner/model";

// Short back-offs; a stall is given up after `stall` (generous by default: a slow build must not look stalled).
DownloadTuning fast(std::chrono::seconds stall = std::chrono::seconds(20)) {
    DownloadTuning t;
    t.backoff_unit = std::chrono::milliseconds(1);
    t.stall_limit = stall;
    return t;
}

class TransferTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    FakeModelHub hub;
    std::shared_ptr<net::HttpClient> client = *build_model_http_client();
    CancelFlag cancel;

    std::string url(const std::string& path) const { return hub.base() + "/" + kRepo + "/resolve/main/" + path; }
    Status fetch(const std::string& path, std::uint64_t size, std::optional<std::string> sha = std::nullopt,
                 ByteProgress progress = {}, DownloadTuning tuning = fast()) {
        return download_model_file(*client, {url(path), dir.path() / path, size, std::move(sha)}, cancel, progress,
                                   tuning);
    }
    std::vector<std::string> ranges(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : hub.gets_of(path)) out.push_back(r.range);
        return out;
    }
};

// 8 MiB + 8 MiB + 100 bytes: three chunks.
constexpr std::size_t kBig = 2 * 8388608 + 100;
const std::string kChunk0 = "bytes=0-8388607";
const std::string kChunk1 = "bytes=8388608-16777215";
const std::string kChunk2 = "bytes=16777216-16777315";

TEST_F(TransferTest, ChunkedFileIsFetchedInRangesAndRenamedWithTheAriaAgent) {
    const std::string content = random_bytes(kBig, 1);
    hub.put_file(kRepo, "model.int8.onnx", content);
    std::vector<std::uint64_t> seen;
    std::mutex m;
    ASSERT_TRUE(fetch("model.int8.onnx", kBig, FakeModelHub::sha256_hex(content), [&](std::uint64_t v) {
        std::lock_guard lock(m);
        seen.push_back(v);
    }));
    EXPECT_TRUE(read_binary(dir.path() / "model.int8.onnx") == content);
    EXPECT_FALSE(fs::exists(dir.path() / "model.int8.partial"));
    EXPECT_FALSE(fs::exists(dir.path() / "model.int8.partial.idx"));
    auto got = ranges("model.int8.onnx");
    std::vector<std::string> want{kChunk0, kChunk1, kChunk2};
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    for (const auto& r : hub.requests()) EXPECT_EQ(r.user_agent, "aria2/1.36.0");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), kBig);
}

TEST_F(TransferTest, AResumeFetchesOnlyTheChunksMissingFromTheIndex) {
    const std::string content = random_bytes(kBig, 2);
    const std::string sha = FakeModelHub::sha256_hex(content);
    hub.put_file(kRepo, "model.int8.onnx", content);
    hub.add_fault("model.int8.onnx", FakeModelHub::Fault::ServerError, 4, 8388608);
    auto first = fetch("model.int8.onnx", kBig, sha);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().full_text(),
              "expected HTTP 206 Partial Content for ranged GET, got 500 Internal Server Error");
    // The partial file and its index stay; the index lists the two good chunks.
    EXPECT_EQ(read_partial_index(dir.path() / "model.int8.partial.idx"), (std::set<std::uint64_t>{0, 2}));
    EXPECT_EQ(partial_downloaded_bytes(dir.path() / "model.int8.partial"), 8388608u + 100u);

    hub.clear_requests();
    std::uint64_t first_report = ~0ull;
    ASSERT_TRUE(fetch("model.int8.onnx", kBig, sha, [&](std::uint64_t v) {
        if (first_report == ~0ull) first_report = v;
    }));
    EXPECT_EQ(ranges("model.int8.onnx"), std::vector<std::string>{kChunk1});
    EXPECT_EQ(first_report, 8388608u + 100u);
    EXPECT_TRUE(read_binary(dir.path() / "model.int8.onnx") == content);
}

TEST_F(TransferTest, AFaultyChunkIsFetchedAgainAndTheFileComesOutWhole) {
    struct Row {
        const char* name;
        FakeModelHub::Fault fault;
    };
    const Row rows[] = {{"200 for a range", FakeModelHub::Fault::IgnoreRange},
                        {"416", FakeModelHub::Fault::NotSatisfiable},
                        {"short body", FakeModelHub::Fault::ShortBody},
                        {"stall", FakeModelHub::Fault::Stall}};
    unsigned seed = 10;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = std::string("f") + std::to_string(seed) + ".bin";
        const std::string content = random_bytes(kBig, seed++);
        hub.put_file(kRepo, name, content);
        hub.add_fault(name, row.fault, 1, 8388608);
        const auto stall = row.fault == FakeModelHub::Fault::Stall ? std::chrono::seconds(2) : std::chrono::seconds(20);
        ASSERT_TRUE(fetch(name, kBig, FakeModelHub::sha256_hex(content), {}, fast(stall)));
        EXPECT_TRUE(read_binary(dir.path() / name) == content);
        auto got = ranges(name);
        EXPECT_EQ(std::count(got.begin(), got.end(), kChunk1), 2) << row.name;
        EXPECT_EQ(std::count(got.begin(), got.end(), kChunk0), 1) << row.name;
    }
}

TEST_F(TransferTest, SmallFilePathAcceptsAWholeAnswerRetriesAShortOneAndReportsA416) {
    const std::string content = random_bytes(4096, 3);
    hub.put_file(kRepo, "tokens.txt", content, false);
    hub.add_fault("tokens.txt", FakeModelHub::Fault::IgnoreRange, 1);
    ASSERT_TRUE(fetch("tokens.txt", 4096));
    EXPECT_EQ(read_binary(dir.path() / "tokens.txt"), content);
    EXPECT_EQ(ranges("tokens.txt"), std::vector<std::string>{"bytes=0-4095"});

    hub.put_file(kRepo, "short.txt", content, false);
    hub.add_fault("short.txt", FakeModelHub::Fault::ShortBody, 1);
    ASSERT_TRUE(fetch("short.txt", 4096));
    EXPECT_EQ(read_binary(dir.path() / "short.txt"), content);
    EXPECT_EQ(ranges("short.txt").size(), 2u);

    hub.put_file(kRepo, "gone.txt", content, false);
    hub.add_fault("gone.txt", FakeModelHub::Fault::NotSatisfiable, 4);
    auto failed = fetch("gone.txt", 4096);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(), "HTTP 416 Range Not Satisfiable for " + url("gone.txt"));
    EXPECT_EQ(ranges("gone.txt").size(), 4u);
    EXPECT_FALSE(fs::exists(dir.path() / "gone.txt"));

    // A listed size that does not match what the server holds never becomes a file of that name.
    auto wrong = fetch("tokens.txt", 5000);
    ASSERT_FALSE(wrong);
    EXPECT_FALSE(fs::exists(dir.path() / "tokens.txt.tmp"));
}

TEST_F(TransferTest, AFileChangedBetweenRunsIsFetchedWholeAgain) {
    const std::string old_content = random_bytes(kBig, 4);
    hub.put_file(kRepo, "model.onnx", old_content);
    hub.add_fault("model.onnx", FakeModelHub::Fault::ServerError, 4, 8388608);
    ASSERT_FALSE(fetch("model.onnx", kBig, FakeModelHub::sha256_hex(old_content)));
    // The repository now holds another file of the same size: the old chunks must not be stitched into it.
    const std::string new_content = random_bytes(kBig, 5);
    hub.put_file(kRepo, "model.onnx", new_content);
    hub.clear_requests();
    ASSERT_TRUE(fetch("model.onnx", kBig, FakeModelHub::sha256_hex(new_content)));
    EXPECT_EQ(ranges("model.onnx").size(), 3u);
    EXPECT_TRUE(read_binary(dir.path() / "model.onnx") == new_content);
}

TEST_F(TransferTest, AChangedFileWithoutADigestIsNoticedByItsEntityTag) {
    const std::string old_content = random_bytes(kBig, 6);
    hub.put_file(kRepo, "weights.bin", old_content);
    hub.add_fault("weights.bin", FakeModelHub::Fault::ServerError, 4, 8388608);
    ASSERT_FALSE(fetch("weights.bin", kBig));
    const std::string new_content = random_bytes(kBig, 7);
    hub.put_file(kRepo, "weights.bin", new_content);
    auto changed = fetch("weights.bin", kBig);
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().full_text().find("远端文件已变化"), std::string::npos) << changed.error().full_text();
    ASSERT_TRUE(fetch("weights.bin", kBig));
    EXPECT_TRUE(read_binary(dir.path() / "weights.bin") == new_content);
}

TEST_F(TransferTest, CancelStopsAStalledTransferAndKeepsThePartialFile) {
    const std::string content = random_bytes(kBig, 8);
    hub.put_file(kRepo, "slow.onnx", content);
    hub.add_fault("slow.onnx", FakeModelHub::Fault::Stall, 3);
    DownloadTuning patient = fast();
    patient.stall_limit = std::chrono::seconds(60);
    // Each of the three chunks stops after its first half: the cancel comes once all of those bytes are in.
    const std::uint64_t stalled_at = 8388608 / 2 + 8388608 / 2 + 100 / 2;
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::chrono::steady_clock::time_point> cancelled_at{std::chrono::steady_clock::time_point::max()};
    std::thread canceller([&] {
        EXPECT_TRUE(testsupport::eventually([&] { return received.load() >= stalled_at; }, std::chrono::seconds(30)));
        cancelled_at = std::chrono::steady_clock::now();
        cancel.set();
    });
    auto result = download_model_file(*client, {url("slow.onnx"), dir.path() / "slow.onnx", kBig, std::nullopt},
                                      cancel, [&](std::uint64_t n) { received = n; }, patient);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "cancelled");
    EXPECT_LT(ended - cancelled_at.load(), std::chrono::seconds(5));
    EXPECT_TRUE(fs::exists(dir.path() / "slow.partial"));
    EXPECT_TRUE(fs::exists(dir.path() / "slow.partial.idx"));
    EXPECT_FALSE(fs::exists(dir.path() / "slow.onnx"));
    hub.release_stalls();
}

// Wrong bytes (a digest that does not match what the server sends) never get the file's final name, on every path:
// a watcher that looks at the final name all through the download never finds it. The transfer fails with the
// check's text as it is, removes the partial file and its index, and the next call fetches the file whole.
TEST_F(TransferTest, WrongBytesNeverGetTheFinalNameAndTheNextCallStartsOver) {
    struct Row {
        const char* name;
        std::uint64_t size;  // passed as the expected size: 0 takes the unsized path
        std::size_t content_bytes;
    };
    const Row rows[] = {{"unsized", 0, 3 << 20}, {"small file", 3 << 20, 3 << 20}, {"chunked", kBig, kBig}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = fmt::format("weights-{}.onnx", row.content_bytes + row.size);
        const std::string content = random_bytes(row.content_bytes, 31);
        hub.put_file(kRepo, file, content);
        const fs::path destination = dir.path() / file;
        const fs::path partial = partial_path_for(destination);
        testing::NameWatch watch(dir.path());
        auto wrong = fetch(file, row.size, FakeModelHub::sha256_hex("other bytes"));
        ASSERT_FALSE(wrong);
        EXPECT_TRUE(wrong.error().message().starts_with("SHA-256 不匹配: ")) << wrong.error().full_text();
        ASSERT_TRUE(watch.complete());
        EXPECT_TRUE(watch.appeared(partial.filename().string())) << "the watch saw the transfer";
        EXPECT_FALSE(watch.appeared(file)) << "the final name held unchecked bytes";
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_FALSE(fs::exists(index_path_for(partial)));

        hub.clear_requests();
        ASSERT_TRUE(fetch(file, row.size, FakeModelHub::sha256_hex(content)));
        EXPECT_TRUE(read_binary(destination) == content);
        EXPECT_EQ(hub.gets_of(file).size(), row.size > kSmallFileLimit ? 3u : 1u) << "the whole file again";
    }
}

TEST_F(TransferTest, ASizeBeyondTheFreeDiskSpaceIsRefusedBeforeAnythingIsWritten) {
    hub.put_file(kRepo, "huge.bin", "x");
    auto refused = fetch("huge.bin", std::uint64_t{1} << 50);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().full_text().find("磁盘空间不足"), std::string::npos) << refused.error().full_text();
    EXPECT_FALSE(fs::exists(dir.path() / "huge.partial"));
    EXPECT_TRUE(hub.gets_of("huge.bin").empty());
}

TEST_F(TransferTest, UnsizedPathWritesWhatArrivesWithoutARange) {
    hub.put_file(kRepo, "config.json", "{}", false);
    ASSERT_TRUE(fetch("config.json", 0));
    EXPECT_EQ(read_binary(dir.path() / "config.json"), "{}");
    EXPECT_EQ(ranges("config.json"), std::vector<std::string>{""});
}

// Error answers are named by their status with its standard phrase on every path; a body that breaks off after
// the answer began is a failed read of the stream.
TEST_F(TransferTest, ErrorTextsNameTheStatusPhraseAndABrokenBodyIsAFailedRead) {
    struct Row {
        int status;
        const char* line;
    };
    const Row rows[] = {{401, "401 Unauthorized"}, {410, "410 Gone"}, {405, "405 Method Not Allowed"},
                        {599, "599 <unknown status code>"}};
    hub.put_file(kRepo, "any.bin", "x");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        hub.set_file_error(row.status, 10);
        EXPECT_EQ(fetch("any.bin", 0).error().full_text(), fmt::format("HTTP {} for {}", row.line, url("any.bin")));
        EXPECT_EQ(fetch("any.bin", 4096).error().full_text(),
                  fmt::format("HTTP {} for {}", row.line, url("any.bin")));
        EXPECT_EQ(fetch("any.bin", kBig).error().full_text(),
                  fmt::format("expected HTTP 206 Partial Content for ranged GET, got {}", row.line));
    }
    hub.set_file_error(0, 0);

    const std::string content = random_bytes(4096, 21);
    hub.put_file(kRepo, "broken.txt", content, false);
    hub.add_fault("broken.txt", FakeModelHub::Fault::ShortBody, 4);
    auto broken = fetch("broken.txt", 4096);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "read stream chunk failed") << broken.error().full_text();
    EXPECT_EQ(ranges("broken.txt").size(), 4u);
}

TEST(DownloadBookkeeping, PartialNamesIndexLinesAndHeldBytes) {
    EXPECT_EQ(partial_path_for("/m/model.int8.onnx"), fs::path("/m/model.int8.partial"));
    EXPECT_EQ(partial_path_for("/m/tokens.txt"), fs::path("/m/tokens.partial"));
    EXPECT_EQ(partial_path_for("/m/a.tar.bz2"), fs::path("/m/a.tar.partial"));
    EXPECT_EQ(partial_path_for("/m/.gitattributes"), fs::path("/m/.gitattributes.partial"));
    EXPECT_EQ(partial_path_for("/m/README"), fs::path("/m/README.partial"));
    EXPECT_EQ(index_path_for("/m/model.int8.partial"), fs::path("/m/model.int8.partial.idx"));

    testsupport::TempDir dir;
    const fs::path partial = dir.path() / "m.partial";
    const fs::path index = dir.path() / "m.partial.idx";
    testsupport::write_text(partial, std::string(20000000, 'x'));
    // Chunk 0, chunk 2 twice, a line that is no number, a tag line, "+7", a number too large for 64 bits.
    testsupport::write_text(index, "#tag size=20000000\n0\n2\n 2\r\nabc\n+7\n99999999999999999999999\n-1\n\n");
    EXPECT_EQ(read_partial_index(index), (std::set<std::uint64_t>{0, 2, 7}));
    EXPECT_EQ(partial_downloaded_bytes(partial), 11611392u);
    testsupport::write_text(index, std::string("0\n\xff\xfe\n"));
    EXPECT_TRUE(read_partial_index(index).empty());

    const fs::path lone = dir.path() / "lone.partial";
    testsupport::write_text(lone, std::string(5000000, 'y'));
    EXPECT_EQ(partial_downloaded_bytes(lone), 0u) << "a partial file without an index starts again: nothing is kept";
    testsupport::write_text(dir.path() / "lone.partial.idx", "1\n");
    EXPECT_EQ(partial_downloaded_bytes(lone), 0u);
    testsupport::write_text(dir.path() / "empty.partial", "");
    testsupport::write_text(dir.path() / "empty.partial.idx", "0\n");
    EXPECT_EQ(partial_downloaded_bytes(dir.path() / "empty.partial"), 0u);
    EXPECT_EQ(partial_downloaded_bytes(dir.path() / "missing.partial"), 0u);
}

TEST(DownloadBookkeeping, VerificationTextsAndTheModelFileFilter) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "a.bin";
    testsupport::write_text(file, "abc");
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_TRUE(verify_model_file(file, {3, abc}));
    std::string upper = abc;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify_model_file(file, {0, upper}));
    EXPECT_EQ(verify_model_file(file, {4, abc}).error().full_text(),
              "文件大小不匹配: " + file.string() + " actual=3 expected=4");
    EXPECT_EQ(verify_model_file(file, {0, abc + " "}).error().full_text(),
              "SHA-256 不匹配: " + file.string() + " actual=" + abc + " expected=" + abc + " ");
    EXPECT_EQ(verify_model_file(dir.path() / "none", {}).error().message(), "stat failed: " + (dir.path() / "none").string());

    for (auto keep : {"tokenizer.json", "merges.txt", "vocab.json", "model-00001.safetensors", "txt", "Q.BIN"})
        EXPECT_TRUE(is_local_asr_model_file(keep)) << keep;
    for (auto drop : {"README.md", ".gitattributes", "logo.PNG", "a.Jpeg", "notes", "a.py", ""})
        EXPECT_FALSE(is_local_asr_model_file(drop)) << drop;
    for (auto bad : {"../x.json", "/etc/x.json", "a/../../b.json", "a//b.json", "a\\b.json"})
        EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
    EXPECT_TRUE(is_safe_relative_path("sub/dir/model.safetensors"));
}

}  // namespace
}  // namespace qm::asr
