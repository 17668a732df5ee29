// The updater against a loopback TLS feed whose artifacts minisign signs at test time.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "platform/child_process.hpp"
#include "updater/updater.hpp"
#include "support/eventually.hpp"
#include "support/fake_https_server.hpp"
#include "support/scripted_http_server.hpp"
#include "support/trickling_feed.hpp"
#include "support/minisign_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qm::updater {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHttpsServer;
using testsupport::HttpsReply;

std::string read_file(const fs::path& p) { return testsupport::read_bytes(p); }
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
using Signer = testsupport::MinisignSigner;

std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const std::string& platform = "linux-x86_64") {
    nlohmann::json m = {{"version", version},
                        {"notes", "修复若干问题"},
                        {"pub_date", "2025-03-01T08:05:00Z"},
                        {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
    return m.dump();
}

class UpdaterTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    Signer signer{dir.path()};
    std::string artifact = std::string(3 << 20, 'n') + "new program";
    std::string served_artifact = artifact;
    std::size_t cut_after = std::string::npos;
    std::string feed_body;
    int feed_status = 200;
    std::chrono::milliseconds feed_delay{0};
    FakeHttpsServer server{[this](const std::string& target) {
        HttpsReply r;
        if (target.starts_with("/updates/")) {
            r.status = feed_status;
            r.body = feed_body;
            r.delay = feed_delay;
        } else if (target == "/download/quillmate") {
            r.content_type = "application/octet-stream";
            r.body = served_artifact;
            r.cut_after = cut_after;
        } else {
            r.status = 404;
        }
        return r;
    }};

    std::string url() const { return "https://" + server.host_port() + "/download/quillmate"; }
    UpdateCheckOptions check_options(bool beta = false) {
        UpdateCheckOptions o;
        o.endpoint = *update_feed_endpoint(server.host_port(), beta);
        o.current_version = "1.0.54";
        o.ca_file = std::getenv("SSL_CERT_FILE");
        return o;
    }
    fs::path program() {
        const fs::path target = dir.path() / "bin" / "quillmate";
        fs::create_directories(target.parent_path());
        write_file(target, "old program");
        ::chmod(target.c_str(), 0751);
        return target;
    }
    // The release 1.0.55 at `download`, signed over the artifact.
    FoundUpdate signed_update(const std::string& download) {
        FoundUpdate update;
        update.version = "1.0.55";
        update.url = download;
        update.signature = signer.sign(artifact, "quillmate");
        return update;
    }
    InstallOptions install_options(const fs::path& target) {
        InstallOptions o;
        o.target = target;
        o.public_key = signer.public_key_b64;
        o.ca_file = std::getenv("SSL_CERT_FILE");
        return o;
    }
};

TEST(UpdateFeed, EndpointVersionsAndDates) {
    EXPECT_EQ(*update_feed_endpoint("updates.example.test", false),
              "https://updates.example.test/updates/ferncast/latest-linux-x86_64.json");
    EXPECT_EQ(*update_feed_endpoint("127.0.0.1:8443", true),
              "https://127.0.0.1:8443/updates/ferncast/latest-linux-x86_64-beta.json");
    for (const char* bad : {"", "a b", "host/path", "host:99999", "host:x"}) {
        auto e = update_feed_endpoint(bad, false);
        ASSERT_FALSE(e.has_value()) << bad;
        EXPECT_TRUE(e.error().starts_with("更新地址无效：")) << e.error();
    }

    const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                                "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.54",
                                                "v1.0.55+build.7", "1.9.9", "1.10.0", "2.0.0"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto a = parse_semver(ascending[i]);
        auto b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_semver(*b, *a), 0);
    }
    EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
    for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1..0", "1.0.0.0", "x"})
        EXPECT_FALSE(parse_semver(bad).has_value()) << bad;

    EXPECT_EQ(update_date_display("2025-03-01T08:05:00Z"), "2025-03-01 8:05:00.0 +00:00:00");
    EXPECT_EQ(update_date_display("2025-03-01T18:05:07.250+08:00"), "2025-03-01 18:05:07.25 +08:00:00");
    EXPECT_FALSE(update_date_display("yesterday").has_value());
}

TEST_F(UpdaterTest, TheCheckAnswersNoneOrTheReleaseOfThisPlatform) {
    const std::string sig = signer.sign(artifact, "quillmate");
    feed_body = manifest("1.0.54", url(), sig);
    auto same = check_for_update(check_options());
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_FALSE(same->has_value());
    feed_body = manifest("1.0.53", url(), sig);
    EXPECT_FALSE(check_for_update(check_options())->has_value());

    feed_body = manifest("1.0.55", url(), sig);
    auto found = check_for_update(check_options(true));
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "1.0.55");
    EXPECT_EQ((*found)->current_version, "1.0.54");
    EXPECT_EQ((*found)->date, "2025-03-01 8:05:00.0 +00:00:00");
    EXPECT_EQ((*found)->body, "修复若干问题");
    EXPECT_EQ((*found)->raw_json, nlohmann::json::parse(feed_body));
    EXPECT_EQ((*found)->url, url());
    EXPECT_EQ(server.targets().back(), "/updates/ferncast/latest-linux-x86_64-beta.json");

    feed_body = manifest("1.0.55", url(), sig, "windows-x86_64");
    auto other = check_for_update(check_options());
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "the release manifest has no download for linux-x86_64");

    feed_status = 404;
    EXPECT_EQ(check_for_update(check_options()).error(), "the update feed answered HTTP 404");
    feed_status = 200;
    feed_body = "{\"version\": 5}";
    EXPECT_EQ(check_for_update(check_options()).error(), "invalid release manifest: missing version");
}

// The feed thinks for 20 s (until the test ends): the check gives up at its own 1.5 s, long before the answer and
// the updater's own 30 s.
TEST_F(UpdaterTest, TheCheckEndsAtItsOwnTimeOut) {
    feed_body = manifest("1.0.55", url(), signer.sign(artifact, "quillmate"));
    feed_delay = std::chrono::seconds(20);
    auto options = check_options();
    options.timeout = std::chrono::milliseconds(1500);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = check_for_update(options);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with("the update feed did not answer in time")) << outcome.error();
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(UpdaterTest, AGoodDownloadReplacesTheProgramKeepingItsMode) {
    FoundUpdate update;
    update.version = "1.0.55";
    update.url = url();
    update.signature = signer.sign(artifact, "quillmate");
    const fs::path target = program();
    auto options = install_options(target);
    std::uint64_t last = 0;
    int calls = 0;
    options.progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
        EXPECT_GE(done, last);
        EXPECT_EQ(total, std::optional<std::uint64_t>(artifact.size())) << "the size the server named";
        last = done;
        ++calls;
    };
    auto done = download_and_install(update, options);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_file(target), artifact);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(last, artifact.size());
    EXPECT_GT(calls, 1);
    // Nothing but the program is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// A server that names no length (the body ends with the connection): the progress has no whole size.
TEST_F(UpdaterTest, ADownloadOfUnknownSizeReportsOnlyWhatArrived) {
    testsupport::ScriptedHttpServer unsized([&](const testsupport::RecordedRequest&, testsupport::ScriptedConnection& c) {
        if (!c.head(200, "application/octet-stream")) return;
        for (std::size_t at = 0; at < artifact.size(); at += 256 << 10)
            if (!c.write(std::string_view(artifact).substr(at, 256 << 10))) return;
    });
    const FoundUpdate update = signed_update(unsized.base() + "/download/quillmate");
    const fs::path target = program();
    auto options = install_options(target);
    std::uint64_t last = 0;
    options.progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
        EXPECT_EQ(total, std::nullopt);
        last = done;
    };
    auto done = download_and_install(update, options);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(last, artifact.size());
    EXPECT_EQ(read_file(target), artifact);
}

// What a download killed midway left beside the program is removed by the next check; the file of a download
// that still runs is not, and that download still installs.
TEST_F(UpdaterTest, TheNextCheckRemovesWhatAKilledDownloadLeft) {
    std::atomic<bool> release{false};
    testsupport::ScriptedHttpServer stalling([&](const testsupport::RecordedRequest&, testsupport::ScriptedConnection& c) {
        const std::string_view bytes = artifact;
        if (!c.head(200, "application/octet-stream", fmt::format("Content-Length: {}\r\n", bytes.size()))) return;
        if (!c.write(bytes.substr(0, bytes.size() / 2))) return;
        while (!release && c.pause(std::chrono::milliseconds(20))) {
        }
        if (release) c.write(bytes.substr(bytes.size() / 2));
    });
    const std::string download = stalling.base() + "/download/quillmate";
    const std::string signature = signer.sign(artifact, "quillmate");
    const fs::path target = program();
    // The download files beside the program holding at least half the artifact, by name.
    auto half_done_parts = [&] {
        std::set<fs::path> out;
        for (const auto& e : fs::directory_iterator(target.parent_path())) {
            const std::string name = e.path().filename().string();
            std::error_code ec;
            if (name.starts_with("quillmate.update-") && name.ends_with(".part") &&
                fs::file_size(e.path(), ec) >= artifact.size() / 2 && !ec)
                out.insert(e.path());
        }
        return out;
    };
    auto wait_for_parts = [&](std::size_t n) {
        (void)testsupport::eventually([&] { return half_done_parts().size() >= n; }, std::chrono::seconds(60));
        return half_done_parts();
    };

    platform::ChildCommand command;
    command.program = QM_UPDATE_DOWNLOAD_CHILD;
    command.args = {download, target.string(), signature, signer.public_key_b64};
    command.stdin_mode = platform::ChildStdio::Null;
    command.stdout_mode = platform::ChildStdio::Null;
    command.stderr_mode = platform::ChildStdio::Null;
    auto child = platform::ChildProcess::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    const auto left = wait_for_parts(1);
    ASSERT_EQ(left.size(), 1u) << "the child's download never got halfway";
    (*child)->kill();
    EXPECT_EQ((*child)->wait().signal, SIGKILL);
    EXPECT_EQ(read_file(target), "old program");
    ASSERT_EQ(half_done_parts(), left) << "the killed download's file stays until the next check";

    // A download in this process that is halfway too.
    std::expected<void, std::string> running_done;
    std::thread running([&] {
        FoundUpdate update;
        update.version = "1.0.55";
        update.url = download;
        update.signature = signature;
        running_done = download_and_install(update, install_options(target));
    });
    // Lets the held half go and waits for this download however the test ends.
    struct Joined {
        std::atomic<bool>& release;
        std::thread& thread;
        ~Joined() {
            release = true;
            if (thread.joinable()) thread.join();
        }
    } joined{release, running};
    const auto both = wait_for_parts(2);
    ASSERT_EQ(both.size(), 2u);

    feed_body = manifest("1.0.54", url(), signature);
    auto options = check_options();
    options.target = target;
    auto checked = check_for_update(options);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_FALSE(checked->has_value());
    std::set<fs::path> still;
    for (const auto& p : both)
        if (fs::exists(p)) still.insert(p);
    ASSERT_EQ(still.size(), 1u) << "only the killed download's file goes";
    EXPECT_FALSE(still.contains(*left.begin()));

    release = true;
    running.join();
    ASSERT_TRUE(running_done.has_value()) << running_done.error();
    EXPECT_EQ(read_file(target), artifact);
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(UpdaterTest, BadTruncatedOrUnsignedDownloadsInstallNothing) {
    struct Case {
        const char* name;
        std::function<void(FoundUpdate&)> prepare;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"signed other bytes", [&](FoundUpdate& u) { u.signature = signer.sign("something else", "other"); },
         "updater signature verification failed: The signature verification failed"},
        {"changed byte", [&](FoundUpdate& u) {
             u.signature = signer.sign(artifact, "quillmate");
             served_artifact[100] = 'x';
         },
         "updater signature verification failed: The signature verification failed"},
        {"truncated", [&](FoundUpdate& u) {
             u.signature = signer.sign(artifact, "quillmate");
             cut_after = artifact.size() / 2;
         },
         "download update: "},
        {"unsigned", [&](FoundUpdate& u) { u.signature = ""; }, "decode updater signature: "},
        {"another key", [&](FoundUpdate& u) {
             testsupport::TempDir other_dir;
             Signer other(other_dir.path());
             u.signature = other.sign(artifact, "quillmate");
         },
         "updater signature verification failed: The signature was created with a different key"},
    };
    for (const auto& c : cases) {
        served_artifact = artifact;
        cut_after = std::string::npos;
        FoundUpdate update;
        update.version = "1.0.55";
        update.url = url();
        c.prepare(update);
        const fs::path target = program();
        auto done = download_and_install(update, install_options(target));
        ASSERT_FALSE(done.has_value()) << c.name;
        EXPECT_TRUE(done.error().starts_with(c.error_start)) << c.name << ": " << done.error();
        EXPECT_EQ(read_file(target), "old program") << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1) << c.name;
    }
}

// What the signature's trusted comment says the bytes were signed as must be this update: another file's name, a
// version other than the feed's, or one not newer than the running program is refused with a sentence, whatever
// the feed calls the release; minisign's own comment (a time stamp and the file's name) and a matching version
// install.
TEST_F(UpdaterTest, AnUpdateInstallsOnlyWhatItsSignatureWasMadeFor) {
    struct Case {
        const char* name;
        std::string comment;  // empty: minisign's own (a time stamp and "file:quillmate")
        std::string feed_version;
        std::string refusal;  // empty: installs
    };
    const std::vector<Case> cases = {
        {"another program's file", "file:WordlarkIme.dll", "1.0.55",
         "没有安装更新：下载的文件带的签名是给另一个文件（WordlarkIme.dll）的，不是这次要安装的 quillmate。"},
        {"an older build the feed calls newer", "file:quillmate version:1.0.1", "9.9.9",
         "没有安装更新：签名写明的版本是 1.0.1，和更新信息里的版本 9.9.9 不一致。"},
        {"another version", "file:quillmate version:1.0.56", "1.0.55",
         "没有安装更新：签名写明的版本是 1.0.56，和更新信息里的版本 1.0.55 不一致。"},
        {"the running version again", "file:quillmate version:1.0.54", "1.0.54",
         "没有安装更新：签名写明的版本 1.0.54 并不比正在运行的版本 1.0.54 新。"},
        {"an older version named by both", "version:1.0.2\tfile:quillmate", "1.0.2",
         "没有安装更新：签名写明的版本 1.0.2 并不比正在运行的版本 1.0.54 新。"},
        {"the name and version of this update", "file:quillmate version:1.0.55", "1.0.55", ""},
        {"minisign's own comment", "", "1.0.55", ""},
        {"a time stamp only", "timestamp:1700000000", "1.0.55", ""},
    };
    for (const auto& c : cases) {
        FoundUpdate update;
        update.current_version = "1.0.54";
        update.version = c.feed_version;
        update.url = url();
        update.signature = signer.sign(artifact, "quillmate", c.comment);
        const fs::path target = program();
        auto done = download_and_install(update, install_options(target));
        if (c.refusal.empty()) {
            EXPECT_TRUE(done.has_value()) << c.name << ": " << done.error();
            EXPECT_EQ(read_file(target), artifact) << c.name;
        } else {
            ASSERT_FALSE(done.has_value()) << c.name;
            EXPECT_EQ(done.error(), c.refusal) << c.name;
            EXPECT_EQ(read_file(target), "old program") << c.name;
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1) << c.name;
    }
}

// A feed that sends half the artifact and then nothing: the download ends at its stall limit, or at once when the
// program's end cancels it, with the sentence the update view shows, and leaves nothing beside the program.
TEST_F(UpdaterTest, AStalledDownloadEndsAtItsStallLimitOrAtItsCancelAndLeavesNothing) {
    std::atomic<bool> done_serving{false};
    testsupport::ScriptedHttpServer half_then_nothing(
        [&](const testsupport::RecordedRequest&, testsupport::ScriptedConnection& c) {
            const std::string_view bytes = artifact;
            if (!c.head(200, "application/octet-stream", fmt::format("Content-Length: {}\r\n", bytes.size()))) return;
            if (!c.write(bytes.substr(0, bytes.size() / 2))) return;
            // Holds the connection open until the download gives up on it, or until its row ends (so that a
            // download with no end of its own fails the test instead of hanging it).
            while (!done_serving && !c.peer_closed() && c.pause(std::chrono::milliseconds(10))) {
            }
        });
    struct Row {
        const char* name;
        std::chrono::seconds stall_limit;
        bool cancel_at_half;
        std::string error;
    };
    const Row rows[] = {
        {"stall limit", std::chrono::seconds(2), false,
         "下载更新失败：更新服务器很久没有发来数据，下载已停止，请检查网络后再试。"},
        {"cancelled at the program's end", std::chrono::seconds(60), true, "下载更新已取消。"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        done_serving = false;
        const FoundUpdate update = signed_update(half_then_nothing.base() + "/download/quillmate");
        const fs::path target = program();
        auto options = install_options(target);
        options.stall_limit = row.stall_limit;
        std::stop_source stop;
        options.cancel = stop.get_token();
        std::atomic<std::uint64_t> received{0};
        options.progress = [&](std::uint64_t done, std::optional<std::uint64_t>) { received = done; };
        const auto start = std::chrono::steady_clock::now();
        auto running = std::async(std::launch::async, [&] { return download_and_install(update, options); });
        // Ends the hold however the row ends: the download then comes back before `running` is waited for.
        struct EndHold {
            std::atomic<bool>& done;
            ~EndHold() { done = true; }
        } end_hold{done_serving};
        if (row.cancel_at_half) {
            const auto half = artifact.size() / 2;
            ASSERT_TRUE(testsupport::eventually([&] { return received == half; }, std::chrono::seconds(30)))
                << received.load() << " bytes arrived";
            stop.request_stop();
        }
        ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the download has no end";
        const auto took = std::chrono::steady_clock::now() - start;
        auto done = running.get();
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), row.error);
        if (!row.cancel_at_half) {
            EXPECT_GE(took, std::chrono::milliseconds(1500));
        }
        EXPECT_EQ(read_file(target), "old program");
        EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1)
            << "the .part file is removed";
    }
}

// A feed that sends 20 bytes a second stays above the stall floor: the slow-download rule ends it, with the
// sentence the update view shows, and nothing is left beside the program.
TEST_F(UpdaterTest, ADownloadTooSlowToFinishEndsWithItsSentence) {
    testsupport::TricklingFeed feed(artifact.size(), 20);
    const FoundUpdate update = signed_update(feed.url());
    const fs::path target = program();
    auto options = install_options(target);
    options.slow_window = std::chrono::seconds(2);
    auto running = std::async(std::launch::async, [&] { return download_and_install(update, options); });
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the download has no end";
    auto done = running.get();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "下载更新失败：网速太慢，照这个速度很久也下载不完，下载已停止，请换个网络或稍后再试。");
    EXPECT_EQ(read_file(target), "old program");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// The rule over a minute, with figures worked by hand: the average over the last minute against the floor of 2 KB
// a second, and (the size known) the time the rest would take at that average against two hours.
TEST(UpdateRate, TooSlowWhenTheLastMinutesAverageCannotFinishInTime) {
    using namespace std::chrono;
    struct Row {
        const char* name;
        std::uint64_t bytes_per_second;
        std::optional<std::uint64_t> total;
        int seconds;
        bool too_slow;
    };
    const Row rows[] = {
        {"100 KB/s, size unknown", 100'000, std::nullopt, 90, false},
        {"1 KB/s, size unknown", 1'000, std::nullopt, 90, true},
        {"1 KB/s, not yet a minute", 1'000, std::nullopt, 50, false},
        {"3 KB/s, 10 MB: about an hour", 3'000, 10'000'000, 90, false},
        {"3 KB/s, 100 MB: nine hours", 3'000, 100'000'000, 90, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RateWatch watch(seconds(60), 2048);
        const auto start = steady_clock::time_point{} + hours(1);
        bool slow = false;
        for (int s = 0; s <= row.seconds && !slow; ++s)
            slow = watch.too_slow(start + seconds(s), row.bytes_per_second * static_cast<std::uint64_t>(s), row.total);
        EXPECT_EQ(slow, row.too_slow);
    }
    // A download that was fast and then slows down is judged by its last minute, not by its whole average.
    RateWatch watch(seconds(60), 2048);
    const auto start = steady_clock::time_point{} + hours(1);
    std::uint64_t received = 0;
    bool slow = false;
    for (int s = 0; s <= 200 && !slow; ++s) {
        received += s < 100 ? 1'000'000 : 100;
        slow = watch.too_slow(start + seconds(s), received, std::nullopt);
        if (slow) EXPECT_GE(s, 155) << "judged before a whole slow minute";
    }
    EXPECT_TRUE(slow);
}

// A build without a usable key never downloads an update it could not check.
TEST_F(UpdaterTest, WithoutAKeyNothingIsDownloaded) {
    for (const std::string key : {"", "bm90IGEga2V5"}) {
        SCOPED_TRACE(key);
        testsupport::TricklingFeed feed(artifact.size(), 1000);
        const fs::path target = program();
        auto options = install_options(target);
        options.public_key = key;
        auto done = download_and_install(signed_update(feed.url()), options);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), "这个版本的程序不能自动安装更新（没有用来核对更新的密钥），请到官网下载新版本安装。");
        EXPECT_EQ(feed.requests(), 0u);
        EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    }
}

TEST(UpdateInstall, AKillDuringTheInstallLeavesTheOldOrTheNewFile) {
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "quillmate";
    const std::string old_bytes(8 << 20, 'o');
    const std::string new_bytes(8 << 20, 'N');
    std::mt19937 random(7);
    int saw_new = 0, saw_old = 0;
    for (int round = 0; round < 25; ++round) {
        write_file(target, old_bytes);
        const fs::path part = dir.path() / ("quillmate.part" + std::to_string(round));
        write_file(part, new_bytes);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto done = install_program_file(part, target);
            ::_exit(done ? 0 : 1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string now = read_file(target);
        ASSERT_TRUE(now == old_bytes || now == new_bytes) << "round " << round << ": " << now.size() << " bytes";
        (now == new_bytes ? saw_new : saw_old)++;
        fs::remove(part);
    }
    EXPECT_GT(saw_new + saw_old, 0);
}

}  // namespace
}  // namespace qm::updater
