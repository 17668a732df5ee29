// Provisioning of the native runtime from a loopback NuGet feed serving packages made with `zip`: the full
// download with its progress, the feed fallback, each failure leaving the runtime folder as it was, and the feed's
// service index read under a size cap, a deadline and the preparation's cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "asr/foundry/foundry_test_support.hpp"
#include "asr/foundry/nupkg_zip.hpp"
#include "support/answer_gate.hpp"
#include "support/eventually.hpp"
#include "support/trickling_feed.hpp"

namespace qm {
namespace {

using namespace testsupport;
using asr::foundry::FoundryRuntimeSource;
namespace fs = std::filesystem;

struct Reports {
    std::mutex mutex;
    std::vector<asr::PrepareProgress> list;
    asr::PrepareSink sink() {
        return [this](const asr::PrepareProgress& p) {
            std::lock_guard lock(mutex);
            list.push_back(p);
        };
    }
};

class Provisioning : public ::testing::Test {
protected:
    TempDir dir;
    fs::path runtime_dir() const { return dir.path() / "foundry-local" / "runtime"; }
    // A file that only the old runtime folder holds: gone exactly when the folder was replaced.
    void mark_old_runtime() {
        fs::create_directories(runtime_dir());
        write_text(runtime_dir() / "onnxruntime.dll", "old");
        write_text(runtime_dir() / "old-marker.txt", "old");
    }
    bool old_runtime_untouched() const { return fs::exists(runtime_dir() / "old-marker.txt"); }
    Result<fs::path> provision(const asr::FoundryLocalRuntime& rt, Reports& reports,
                               FoundryRuntimeSource source = FoundryRuntimeSource::Nuget) {
        return asr::foundry::ensure_foundry_native_runtime(rt.config, "whisper-small", reports.sink(), source);
    }
};

TEST_F(Provisioning, DownloadsThePackagesChecksThemAndSwapsTheFolderIn) {
    FakeFeed feed(good_packages(dir.path()));
    auto rt = make_runtime(dir.path(), feed.index_url());
    mark_old_runtime();
    Reports reports;
    auto got = provision(*rt, reports);
    ASSERT_TRUE(got.has_value()) << got.error().full_text();
    EXPECT_EQ(*got, runtime_dir());
    for (const auto& p : asr::foundry::kFoundryRuntimePackages)
        EXPECT_EQ(slurp(runtime_dir() / std::string(p.dll)), slurp(signed_dlls() / "good.dll")) << p.dll;
    EXPECT_FALSE(fs::exists(runtime_dir() / "old-marker.txt"));
    EXPECT_FALSE(fs::exists(runtime_dir() / "Managed.dll"));  // only the win-x64 native files
    EXPECT_FALSE(fs::exists(dir.path() / "foundry-local" / ".runtime-download"));
    std::vector<double> percents;
    for (const auto& r : reports.list) {
        EXPECT_EQ(r.phase, asr::PreparePhase::Runtime);
        EXPECT_EQ(r.model_alias, "whisper-small");
        percents.push_back(r.percent.value_or(-1));
    }
    EXPECT_EQ(percents, (std::vector<double>{20, 46, 46, 72, 72, 98, 100}));
    EXPECT_EQ(reports.list.front().label, "下载 Foundry 运行组件：Microsoft.AI.Foundry.Local.Core.WinML");
    EXPECT_EQ(reports.list.back().label, "Foundry Local 运行组件已下载");
    const auto requests = feed.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[3].target(),
              "/flat/microsoft.ml.onnxruntime.foundry/1.23.2.3/microsoft.ml.onnxruntime.foundry.1.23.2.3.nupkg");

    // A second pass finds the runtime in place: one report, no request.
    Reports again;
    ASSERT_TRUE(provision(*rt, again).has_value());
    ASSERT_EQ(again.list.size(), 1u);
    EXPECT_EQ(again.list[0].percent, 100);
    EXPECT_EQ(feed.requests().size(), 6u);
}

TEST_F(Provisioning, AutomaticSourceFallsBackToTheSecondFeed) {
    FakeFeed broken({});
    broken.route("/v3/index.json", [] { return CannedResponse{503, "down"}; });
    FakeFeed nightly(good_packages(dir.path()));
    auto rt = make_runtime(dir.path(), broken.index_url(), nightly.index_url());
    Reports reports;
    auto got = provision(*rt, reports, FoundryRuntimeSource::Auto);
    ASSERT_TRUE(got.has_value()) << got.error().full_text();
    EXPECT_EQ(broken.requests().size(), 3u);  // tried once per package
    EXPECT_TRUE(asr::foundry::foundry_runtime_dlls_present(runtime_dir()));
}

struct FailureCase {
    const char* name;
    std::function<void(const fs::path& dir, FakeFeed*& feed, std::unique_ptr<FakeFeed>& owned)> setup;
    std::string expected;  // the whole chain; "{feed}" stands for the feed's base address
};

TEST_F(Provisioning, FailuresLeaveTheRuntimeFolderAsItWas) {
    // The stalled package's answer waits here until its case has ended, however long the client takes to see it.
    testsupport::AnswerGate held;
    const std::string core = "Microsoft.AI.Foundry.Local.Core.WinML 1.0.0";
    const std::string onnx = "Microsoft.ML.OnnxRuntime.Foundry 1.23.2.3";
    const FailureCase cases[] = {
        {"package without the expected DLL",
         [](const fs::path& d, FakeFeed*& feed, std::unique_ptr<FakeFeed>& owned) {
             auto pk = good_packages(d);
             make_package(pk["Microsoft.ML.OnnxRuntime.Foundry"],
                          {{"runtimes/win-x64/native/sub/other.dll", signed_dlls() / "good.dll"}});
             owned = std::make_unique<FakeFeed>(pk);
             feed = owned.get();
         },
         "Foundry 运行组件缺少 onnxruntime.dll from Microsoft.ML.OnnxRuntime.Foundry 1.23.2.3"},
        {"unsupported compression method",
         [](const fs::path& d, FakeFeed*& feed, std::unique_ptr<FakeFeed>& owned) {
             auto pk = good_packages(d);
             make_package(pk["Microsoft.ML.OnnxRuntime.Foundry"],
                          {{"runtimes/win-x64/native/onnxruntime.dll", signed_dlls() / "good.dll"}}, "bzip2");
             owned = std::make_unique<FakeFeed>(pk);
             feed = owned.get();
         },
         "下载 Foundry 运行组件失败：" + onnx + ": read zip entry: unsupported compression method 12"},
        {"wrong signer",
         [](const fs::path& d, FakeFeed*& feed, std::unique_ptr<FakeFeed>& owned) {
             owned = std::make_unique<FakeFeed>(good_packages(d, "other-signer.dll"));
             feed = owned.get();
         },
         "Foundry 运行组件签名无效：Microsoft.AI.Foundry.Local.Core.dll: signed by \"Contoso Test Signer\", not by "
         "\"Microsoft Corporation\""},
        {"changed after signing",
         [](const fs::path& d, FakeFeed*& feed, std::unique_ptr<FakeFeed>& owned) {
             owned = std::make_unique<FakeFeed>(good_packages(d, "tampered.dll"));
             feed = owned.get();
         },
         "Foundry 运行组件签名无效：Microsoft.AI.Foundry.Local.Core.dll: image digest mismatch: the file was changed "
         "after signing"},
        {"feed index without a package base address",
         [](const fs::path& d, FakeFeed*& feed, std::unique_ptr<FakeFeed>& owned) {
             owned = std::make_unique<FakeFeed>(good_packages(d));
             owned->route("/v3/index.json", [] {
                 return CannedResponse{200, R"({"resources":[{"@id":"x","@type":"PackageBaseAddress/3.0.0/"},7]})"};
             });
             feed = owned.get();
         },
         "下载 Foundry 运行组件失败：" + core + ": NuGet feed index missing PackageBaseAddress: {feed}/v3/index.json"},
        {"feed answers with an error",
         [](const fs::path& d, FakeFeed*& feed, std::unique_ptr<FakeFeed>& owned) {
             owned = std::make_unique<FakeFeed>(good_packages(d));
             owned->route("/v3/index.json", [] { return CannedResponse{500, "boom"}; });
             feed = owned.get();
         },
         "下载 Foundry 运行组件失败：" + core + ": HTTP error for {feed}/v3/index.json: HTTP status 500"},
        {"stalled download",
         [&held](const fs::path& d, FakeFeed*& feed, std::unique_ptr<FakeFeed>& owned) {
             owned = std::make_unique<FakeFeed>(good_packages(d));
             owned->route(
                 "/flat/microsoft.ai.foundry.local.core.winml/1.0.0/microsoft.ai.foundry.local.core.winml.1.0.0.nupkg",
                 [&held] {
                     held.wait();
                     return CannedResponse{200, "late"};
                 });
             feed = owned.get();
         },
         "下载 Foundry 运行组件失败：" + core + ": GET {feed}/flat/microsoft.ai.foundry.local.core.winml/1.0.0/"
         "microsoft.ai.foundry.local.core.winml.1.0.0.nupkg: download stalled: nothing received for 1 seconds"},
        {"upper-case suffix is not selected",
         [](const fs::path& d, FakeFeed*& feed, std::unique_ptr<FakeFeed>& owned) {
             auto pk = good_packages(d);
             make_package(pk["Microsoft.AI.Foundry.Local.Core.WinML"],
                          {{"runtimes/win-x64/native/onnxruntime.DLL", signed_dlls() / "good.dll"}});
             owned = std::make_unique<FakeFeed>(pk);
             feed = owned.get();
         },
         "下载 Foundry 运行组件失败：" + core + ": NuGet 包里没有找到 win-x64 native DLL: {feed}/flat/"
         "microsoft.ai.foundry.local.core.winml/1.0.0/microsoft.ai.foundry.local.core.winml.1.0.0.nupkg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        FakeFeed* feed = nullptr;
        std::unique_ptr<FakeFeed> owned;
        // Lets a held answer go before its feed ends, also when an assert below ends the case early.
        const auto release = held.released_at_exit();
        held.stall();
        c.setup(d.path(), feed, owned);
        auto rt = make_runtime(d.path(), feed->index_url());
        const fs::path runtime = d.path() / "foundry-local" / "runtime";
        fs::create_directories(runtime);
        write_text(runtime / "old-marker.txt", "old");
        Reports reports;
        auto got = asr::foundry::ensure_foundry_native_runtime(rt->config, "whisper-small", reports.sink(),
                                                                FoundryRuntimeSource::Nuget);
        ASSERT_FALSE(got.has_value());
        std::string expected = c.expected;
        const std::string base =
            feed->index_url().substr(0, feed->index_url().size() - std::string("/v3/index.json").size());
        for (std::size_t at; (at = expected.find("{feed}")) != std::string::npos;) expected.replace(at, 6, base);
        EXPECT_TRUE(got.error().full_text().starts_with(expected)) << got.error().full_text();
        EXPECT_EQ(slurp(runtime / "old-marker.txt"), "old");
        EXPECT_FALSE(asr::foundry::foundry_runtime_dlls_present(runtime));
    }
}

// The service index is a listing: a feed that sends one far larger than any real index is not read past the cap;
// one that trickles (above the stall floor, so never stalled) ends at the index deadline; and the preparation's
// cancel ends a transfer that waits on its peer at once. The runtime folder stays as it was each time.
TEST_F(Provisioning, TheFeedIndexIsReadUnderACapADeadlineAndTheCancel) {
    using Clock = std::chrono::steady_clock;
    const std::string core = "Microsoft.AI.Foundry.Local.Core.WinML 1.0.0";
    mark_old_runtime();
    {
        SCOPED_TRACE("an index larger than the cap");
        FakeFeed feed(good_packages(dir.path()));
        feed.route("/v3/index.json", [] {
            return CannedResponse{200, std::string(asr::foundry::kMaxFeedIndexBytes + 1024 * 1024, ' ') + "{}"};
        });
        auto rt = make_runtime(dir.path(), feed.index_url());
        Reports reports;
        auto got = provision(*rt, reports);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().full_text(), "下载 Foundry 运行组件失败：" + core + ": read " + feed.index_url() +
                                               ": larger than 16777216 bytes");
    }
    {
        SCOPED_TRACE("an index that trickles at 20 bytes a second");
        TricklingFeed trickle(1024 * 1024, 20);
        auto rt = make_runtime(dir.path(), trickle.url());
        rt->config.stall_timeout = std::chrono::seconds(10);
        rt->config.index_deadline = std::chrono::seconds(2);
        Reports reports;
        const auto began = Clock::now();
        auto got = provision(*rt, reports);
        const auto took = Clock::now() - began;
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().full_text(),
                  "下载 Foundry 运行组件失败：" + core + ": GET " + trickle.url() + ": not read within 2 seconds");
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_LT(took, std::chrono::seconds(10)) << "the index was read past its deadline";
    }
    {
        SCOPED_TRACE("a cancel while the feed holds its answer");
        AnswerGate held;
        FakeFeed feed(good_packages(dir.path()));
        feed.route("/v3/index.json", [&held] {
            held.wait(std::chrono::seconds(60));
            return CannedResponse{503, "late"};
        });
        const auto release = held.released_at_exit();
        held.stall();
        auto rt = make_runtime(dir.path(), feed.index_url());
        rt->config.stall_timeout = std::chrono::seconds(60);
        std::stop_source cancel;
        Reports reports;
        auto got = std::async(std::launch::async, [&] {
            return asr::foundry::ensure_foundry_native_runtime(rt->config, "whisper-small", reports.sink(),
                                                                FoundryRuntimeSource::Nuget, cancel.get_token());
        });
        ASSERT_TRUE(eventually([&] { return !feed.requests().empty(); }, std::chrono::seconds(30)));
        const auto cancelled_at = Clock::now();
        cancel.request_stop();
        ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_LT(Clock::now() - cancelled_at, std::chrono::seconds(3)) << "the cancel did not end the transfer";
        const auto result = got.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().full_text(), "GET " + feed.index_url() + ": download cancelled");
    }
    EXPECT_TRUE(old_runtime_untouched());
}

TEST(NupkgZip, UnsupportedMethodAndUnsafeNamesAreRefused) {
    TempDir d;
    make_package(d / "bz.nupkg", {{"readme.txt", signed_dlls() / "plain.dll"}}, "bzip2");
    auto r = asr::foundry::extract_runtime_package(d / "bz.nupkg", d.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full_text(), "read zip entry: unsupported compression method 12");

    // An entry whose name climbs out of the folder (Info-ZIP will not write one; Python's writer does).
    const std::string py = "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                           "z.writestr('runtimes/win-x64/native/../../../x.dll', b'x'); z.close()\" '" +
                           (d / "dots.nupkg").string() + "'";
    ASSERT_EQ(std::system(py.c_str()), 0);
    fs::create_directories(d / "out");
    auto dots = asr::foundry::extract_runtime_package(d / "dots.nupkg", d / "out");
    ASSERT_FALSE(dots.has_value());
    EXPECT_EQ(dots.error().full_text(), "read zip entry: unsafe entry name runtimes/win-x64/native/../../../x.dll");

    write_text(d / "garbage.nupkg", "PK\x03\x04 a package cut short before its central directory");
    auto g = asr::foundry::extract_runtime_package(d / "garbage.nupkg", d.path());
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().full_text(), "open nupkg zip: not a ZIP archive: no end of central directory");

    make_package(d / "deep.nupkg", {{"runtimes/win-x64/native/sub/deeper/x.dll", signed_dlls() / "plain.dll"},
                                    {"runtimes/win-x64/native/y.dll", signed_dlls() / "good.dll"}}, "store");
    auto deep = asr::foundry::extract_runtime_package(d / "deep.nupkg", d / "out");
    ASSERT_TRUE(deep.has_value()) << deep.error().full_text();
    EXPECT_EQ(*deep, 2u);
    EXPECT_EQ(slurp(d / "out/x.dll"), slurp(signed_dlls() / "plain.dll"));
    EXPECT_EQ(slurp(d / "out/y.dll"), slurp(signed_dlls() / "good.dll"));
}

TEST(NupkgZip, PackageAddressAndSourceRules) {
    EXPECT_EQ(
        asr::foundry::nuget_package_url("http://h/flat", "Microsoft.ML.OnnxRuntime.Foundry", "1.23.2.3"),
        "http://h/flat/microsoft.ml.onnxruntime.foundry/1.23.2.3/microsoft.ml.onnxruntime.foundry.1.23.2.3.nupkg");
    EXPECT_EQ(asr::foundry::nuget_package_url("http://h/flat/", "A", "1.0.0-RC"),
              "http://h/flat/a/1.0.0-rc/a.1.0.0-rc.nupkg");
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{" nuget ", "nuget"},
                                                                           {"NuGet", "auto"},
                                                                           {"ort_nightly", "auto"},
                                                                           {"ort-nightly", "ort-nightly"},
                                                                           {"", "auto"}})
        EXPECT_EQ(asr::foundry::parse_foundry_runtime_source(in), out) << in;
}

}  // namespace
}  // namespace qm
