#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>

#include "core/deadline.hpp"
#include "logging/logger.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

using namespace qm;
using qm::testsupport::ScopedEnv;
using qm::testsupport::TempDir;
namespace fs = std::filesystem;

namespace {
void make_file_of_size(const fs::path& p, std::uintmax_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
}

struct LoggerFixture : ::testing::Test {
    TempDir dir;
    ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
    fs::path log_path = dir.path() / "Quillmate" / "Logs" / "quillmate.log";
    void SetUp() override { log::testing::reset_logger(); }
    void TearDown() override { log::testing::reset_logger(); }
};
}  // namespace

TEST_F(LoggerFixture, LineFormIsUtcTimeLevelAndMessage) {
    log::init_logger();
    log::info("[coord] 第一行");
    log::warn("[tray] second");
    log::error("[cli] third");
    log::debug("[coord] hidden");
    std::string text = testsupport::read_text(log_path);
    std::regex line(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d*[1-9])?Z \[(INFO|WARN|ERROR)\] .*$)");
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" [INFO] [coord] 第一行"), std::string::npos);
    EXPECT_NE(lines[1].find(" [WARN] [tray] second"), std::string::npos);
    EXPECT_NE(lines[2].find(" [ERROR] [cli] third"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST(LogLine, FractionWithoutTrailingZeros) {
    using namespace std::chrono;
    using namespace std::chrono_literals;
    auto t = sys_days{year{2026} / 1 / 2} + 3h + 4min + 5s + 120ms;
    EXPECT_EQ(log::format_line(time_point_cast<system_clock::duration>(t), log::Level::Warn, "[x] m"),
              "2026-01-02T03:04:05.12Z [WARN] [x] m\n");
    EXPECT_EQ(log::format_line(time_point_cast<system_clock::duration>(sys_days{year{2026} / 1 / 2}), log::Level::Info,
                               "a\nb"),
              "2026-01-02T00:00:00Z [INFO] a\nb\n");
}

TEST_F(LoggerFixture, RotatesOnlyAboveTenMebibytes) {
    const std::uintmax_t limit = 10 * 1024 * 1024;
    make_file_of_size(log_path, limit);
    log::init_logger();
    EXPECT_FALSE(fs::exists(log_path.string() + ".1"));
    EXPECT_GE(fs::file_size(log_path), limit);

    log::testing::reset_logger();
    make_file_of_size(log_path, limit + 1);
    testsupport::write_text(log_path.string() + ".1", "old backup");
    log::init_logger();
    ASSERT_TRUE(fs::exists(log_path.string() + ".1"));
    EXPECT_EQ(fs::file_size(log_path.string() + ".1"), limit + 1);  // the older backup was replaced
    EXPECT_EQ(fs::file_size(log_path), 0u);                            // a new empty log
}

TEST_F(LoggerFixture, UnopenableFileLeavesConsoleOnly) {
    fs::create_directories(log_path);  // a folder where the file should be
    log::init_logger();
    log::Capture capture;
    log::info("[test] still running");
    EXPECT_TRUE(capture.contains("still running"));
    EXPECT_TRUE(fs::is_directory(log_path));
}

TEST(LogDir, FallsBackToXdgStateThenTemp) {
    TempDir dir;
    {
        ScopedEnv a("LOCALAPPDATA", std::nullopt), b("XDG_STATE_HOME", (dir.path() / "state").string());
        EXPECT_EQ(log::log_dir(), dir.path() / "state" / "Quillmate" / "Logs");
    }
    {
        ScopedEnv a("LOCALAPPDATA", std::string("bad\xff")), b("XDG_STATE_HOME", std::nullopt), c("HOME", std::nullopt),
            d("TMPDIR", dir.path().string());
        EXPECT_EQ(log::log_dir(), dir.path() / "Quillmate");
    }
}

// Start-up problems found before the logger exists (a store that could not be opened, a settings file kept
// aside) reach the file after the banner, in order and with their own levels.
TEST_F(LoggerFixture, RecordsMadeBeforeInitAreWrittenAfterTheBanner) {
    log::error("[coord] HistoryStore init failed: disk");
    log::warn("[prefs] kept aside");
    log::debug("[early] below the threshold");
    log::init_logger();
    log::info("=== banner ===");
    log::write_early_records();
    log::info("[late] after");
    log::write_early_records();  // nothing twice
    std::vector<std::string> lines;
    std::istringstream in(testsupport::read_text(log_path));
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(' ') + 1));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"[INFO] === banner ===", "[ERROR] [coord] HistoryStore init failed: disk",
                                        "[WARN] [prefs] kept aside", "[INFO] [late] after"}));
}

TEST_F(LoggerFixture, OnlyTheFirstThousandEarlyRecordsAreKept) {
    for (int i = 0; i < 1005; ++i) log::info("[early] {}", i);
    log::init_logger();
    log::write_early_records();
    const std::string text = testsupport::read_text(log_path);
    EXPECT_NE(text.find("[early] 999\n"), std::string::npos);
    EXPECT_EQ(text.find("[early] 1000\n"), std::string::npos);
    EXPECT_NE(text.find("[WARN] [logger] 5 more records made before start-up were not kept"), std::string::npos);
}

TEST(ClientError, LineBreaksAndTruncation) {
    struct Case { std::string in, out; };
    std::string ascii(3000, 'a');
    std::string han;
    for (int i = 0; i < 1000; ++i) han += "中";
    std::string han_kept;
    for (int i = 0; i < 682; ++i) han_kept += "中";
    std::string exact(2048, 'b');
    const Case cases[] = {
        {"one\r\ntwo", "one  two"},
        {"a\rb\nc", "a b c"},
        {ascii, std::string(2048, 'a') + "\u2026(truncated)"},
        {han, han_kept + "\u2026(truncated)"},
        {exact, exact},
    };
    for (const auto& c : cases) EXPECT_EQ(log::client_error_text(c.in), c.out);

    log::Capture capture;
    log::log_client_error("boom\nhere");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].message, "[client] boom here");
}

// A worker the program gave up on (a language model that never answered) may still log while the process exits,
// after the exit handlers have run. The logger stays whole for it: the record below is made after those handlers,
// and must neither touch freed memory (the address checker ends the process with an error then) nor crash.
TEST(LoggerAtExit, ARecordMadeWhileTheProcessExitsFindsTheLoggerWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the logger's first use, so it runs after anything the logger set up for the exit.
            std::atexit([] { log::info("[test] a late record while the process exits"); });
            log::info("[test] the logger's first record");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A job of the process's worker lane that throws is reported once, in the log, as the runtime's lanes report theirs
// (not on standard error beside it), and the lane goes on with the next job.
TEST(WorkerFailures, AJobOfTheProcessLaneThatThrowsIsReportedInTheLog) {
    log::Capture capture;
    ::testing::internal::CaptureStderr();
    run_on_worker([] { throw std::runtime_error("the answer was not JSON"); });
    std::promise<void> next;
    run_on_worker([&next] { next.set_value(); });
    ASSERT_EQ(next.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const bool logged = testsupport::eventually(
        [&] { return capture.contains("[runtime] task failed: the answer was not JSON"); }, std::chrono::seconds(30));
    const std::string on_stderr = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged);
    EXPECT_EQ(on_stderr.find("the answer was not JSON"), std::string::npos) << on_stderr;
}
