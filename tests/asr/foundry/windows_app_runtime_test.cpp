// The Windows App Runtime step with a fake powershell.exe on PATH (its exit code decides readiness) and a signed
// installer served from 127.0.0.1: the probe alone, the installation with its re-probes, and its failures.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "asr/foundry/foundry_test_support.hpp"
#include "asr/foundry/windows_app_runtime.hpp"
#include "support/eventually.hpp"
#include "support/process_state.hpp"

namespace qm {
namespace {

using namespace testsupport;
using namespace asr::foundry;
namespace fs = std::filesystem;

class WindowsAppRuntime : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<ScopedEnv> path;
    std::vector<asr::PrepareProgress> reports;
    FakeHttpServer installer{[](const RecordedRequest& r) {
        if (r.target() == "/missing.exe") return CannedResponse{404, "gone"};
        if (r.target() == "/unsigned.exe") return CannedResponse{200, slurp(signed_dlls() / "plain.dll")};
        return CannedResponse{200, slurp(signed_dlls() / "good.dll")};
    }};

    // powershell.exe answers "ready" (exit 0) once the marker file exists, else exit 1; each run is counted.
    void SetUp() override {
        fs::create_directories(dir / "bin");
        write_text(dir / "bin" / "powershell.exe",
                   "#!/bin/sh\nprintf '%s\\n' \"$5\" > '" + (dir / "script.txt").string() + "'\necho run >> '" +
                       (dir / "probes.txt").string() + "'\necho '{\"ready\":false}'\necho 'some warning' >&2\n"
                       "[ -f '" + (dir / "installed").string() + "' ] && exit 0\nexit 1\n");
        fs::permissions(dir / "bin" / "powershell.exe", fs::perms::owner_all);
        path = std::make_unique<ScopedEnv>("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
    }
    WindowsAppRuntimeSetup setup(const std::string& file = "/installer.exe") {
        WindowsAppRuntimeSetup s;
        const fs::path root = dir / "foundry-local";
        s.foundry_local_dir = [root]() -> Result<fs::path> { return root; };
        s.installer_url = installer.base() + file;
        s.trusted_roots = [] { return signed_dlls().root_pem; };
        s.pause = [](std::chrono::milliseconds) {};
        return s;
    }
    FoundryProgressReporter reporter() {
        return {"whisper-small", [this](const asr::PrepareProgress& p) { reports.push_back(p); }};
    }
    std::size_t probes() {
        std::istringstream in(slurp(dir / "probes.txt"));
        std::size_t n = 0;
        for (std::string l; std::getline(in, l);) ++n;
        return n;
    }
    std::vector<std::pair<std::string, double>> labels() const {
        std::vector<std::pair<std::string, double>> out;
        for (const auto& r : reports) out.emplace_back(r.label, r.percent.value_or(-1));
        return out;
    }
};

TEST_F(WindowsAppRuntime, ARuntimeInPlaceCostsOneProbeAndNothingElse) {
    write_text(dir / "installed", "");
    ASSERT_TRUE(install_windows_app_runtime(setup(), reporter(), 0, 20).has_value());
    EXPECT_EQ(probes(), 1u);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(installer.requests().empty());
    EXPECT_EQ(slurp(dir / "script.txt"), windows_app_runtime_probe_script() + "\n");  // the whole script, one argument
}

TEST_F(WindowsAppRuntime, TheSignedInstallerRunsAndAReProbeConfirmsTheRuntime) {
    auto s = setup();
    fs::path ran;
    s.run_installer = [&](const fs::path& file) -> Result<ProcessCapture> {
        ran = file;
        EXPECT_TRUE(fs::exists(file));
        write_text(dir / "installed", "");
        return ProcessCapture{"", "", 3};  // a non-zero code alone decides nothing
    };
    ASSERT_TRUE(install_windows_app_runtime(s, reporter(), 0, 20).has_value());
    EXPECT_EQ(ran, dir / "foundry-local" / "windows-app-runtime" / "WindowsAppRuntimeInstall-x64.exe");
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(probes(), 2u);
    EXPECT_EQ(labels(), (std::vector<std::pair<std::string, double>>{
                            {"下载 Windows App Runtime 1.8（Foundry Local 依赖）", 0},
                            {"安装 Windows App Runtime 1.8", 10},
                            {"Windows App Runtime 1.8 已安装", 20}}));
}

TEST_F(WindowsAppRuntime, AnUnconfirmedRuntimeGoesOnOnlyAfterASuccessfulInstaller) {
    auto s = setup();
    s.run_installer = [](const fs::path&) -> Result<ProcessCapture> { return ProcessCapture{"done", "", 0}; };
    ASSERT_TRUE(install_windows_app_runtime(s, reporter(), 0, 20).has_value());
    EXPECT_EQ(probes(), 22u);  // before, 20 re-probes, one for the log
    EXPECT_EQ(labels().back(), (std::pair<std::string, double>{"Windows App Runtime 1.8 安装器已完成（验证结果见日志）", 20}));

    reports.clear();
    s.run_installer = [](const fs::path&) -> Result<ProcessCapture> { return ProcessCapture{"", "", -1}; };
    auto failed = install_windows_app_runtime(s, reporter(), 0, 20);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find("Installer exit code: 0xFFFFFFFF. Install Windows App SDK Runtime 1.8 x64 "
                                            "manually from " + s.installer_url + ". On x64 Windows"),
              std::string::npos)
        << failed.error().message();
}

TEST_F(WindowsAppRuntime, ADownloadErrorOrABadSignatureRunsNothing) {
    bool ran = false;
    for (auto [file, expected] : std::vector<std::pair<std::string, std::string>>{
             {"/missing.exe", "download Windows App Runtime installer failed: HTTP status 404"},
             {"/unsigned.exe", "Windows App Runtime 安装程序签名无效: file is not signed"}}) {
        auto s = setup(file);
        s.run_installer = [&](const fs::path&) -> Result<ProcessCapture> {
            ran = true;
            return ProcessCapture{};
        };
        auto failed = install_windows_app_runtime(s, reporter(), 0, 20);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().full_text(), expected);
    }
    EXPECT_FALSE(ran);
    EXPECT_FALSE(fs::exists(dir / "foundry-local" / "windows-app-runtime" / "WindowsAppRuntimeInstall-x64.exe"));

    // Without powershell.exe the probe fails, which counts as "not ready": the installer is fetched.
    ScopedEnv no_path("PATH", (dir / "nowhere").string());
    auto s = setup("/missing.exe");
    auto failed = install_windows_app_runtime(s, reporter(), 0, 20);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().full_text(), "download Windows App Runtime installer failed: HTTP status 404");
}

// A probe that never answers (a PowerShell waiting on a package service): the preparation's cancel ends it at
// once with its own children, and nothing is downloaded.
TEST_F(WindowsAppRuntime, TheStopEndsAProbeThatDoesNotAnswer) {
    write_text(dir / "bin" / "powershell.exe",
               "#!/bin/sh\nsleep 60 &\necho $! > '" + (dir / "probe-child.pid").string() + "'\nwait\n");
    std::stop_source stop;
    auto s = setup();
    s.stop = stop.get_token();
    std::atomic<bool> returned{false};
    Status result;
    std::jthread installing([&] {
        result = install_windows_app_runtime(s, reporter(), 0, 20);
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return !slurp(dir / "probe-child.pid").empty(); }, std::chrono::seconds(30)));
    const pid_t child = std::stoi(slurp(dir / "probe-child.pid"));
    stop.request_stop();
    const bool ended = eventually([&] { return returned.load(); }, std::chrono::seconds(30));
    if (!ended) ::kill(child, SIGKILL);  // the stop did not reach the probe: fail instead of hanging
    installing.join();
    EXPECT_TRUE(ended) << "the stop did not end the probe";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().full_text(), kFoundryProvisioningCancelled);
    EXPECT_TRUE(eventually([&] { return process_ended(child); }, std::chrono::seconds(30)))
        << "the probe's own child still runs";
    EXPECT_TRUE(installer.requests().empty());
}

TEST(ProcessOutput, LoggedFormsOfOutputAndExitCodes) {
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "line\t 12345\n";  // 10,000+ characters on many lines
    const std::string shortened = shorten_process_output(many);
    EXPECT_TRUE(shortened.ends_with("...(truncated)"));
    EXPECT_EQ(shortened.size(), 6000u + std::string("...(truncated)").size());
    EXPECT_EQ(shortened.find('\n'), std::string::npos);
    EXPECT_EQ(shorten_process_output("  a \r\n b\u3000c  "), "a b c");
    EXPECT_EQ(shorten_process_output(""), "");
    EXPECT_EQ(format_exit_code(1), "0x00000001");
    EXPECT_EQ(format_exit_code(-1), "0xFFFFFFFF");
    EXPECT_EQ(format_exit_code(std::nullopt), "unknown");
    EXPECT_EQ(decode_process_output("  ok\xff \n"), "ok\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qm
