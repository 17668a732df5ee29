#include <gtest/gtest.h>

#include <thread>

#include "core/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "support/temp_dir.hpp"

using namespace qm;
using qm::testsupport::ScopedEnv;
using qm::testsupport::TempDir;
namespace fs = std::filesystem;

namespace {
int leftover_temp_files(const fs::path& dir) {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
    return n;
}
}  // namespace

TEST(AtomicWrite, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
    TempDir dir;
    fs::path target = dir.path() / "a" / "b" / "preferences.json";
    ASSERT_TRUE(write_file_atomically(target, "{\n  \"x\": 1\n}"));
    EXPECT_EQ(testsupport::read_text(target), "{\n  \"x\": 1\n}");
    ASSERT_TRUE(write_file_atomically(target, "second"));
    EXPECT_EQ(testsupport::read_text(target), "second");
    EXPECT_EQ(leftover_temp_files(target.parent_path()), 0);
}

TEST(AtomicWrite, FailedRenameKeepsTargetAndRemovesTemporary) {
    TempDir dir;
    fs::path target = dir.path() / "store.json";
    fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced by a file
    auto result = write_file_atomically(target, "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "rename failed: " + target.string());
    EXPECT_TRUE(result.error().code());
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(leftover_temp_files(dir.path()), 0);
}

TEST(AtomicWrite, UncreatableFolderReportsCreateDirFailed) {
    TempDir dir;
    testsupport::write_text(dir.path() / "blocker", "file in the way");
    fs::path target = dir.path() / "blocker" / "sub" / "x.json";
    auto result = write_file_atomically(target, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "create dir failed: " + (dir.path() / "blocker" / "sub").string());
}

TEST(AtomicWrite, ConcurrentWritersNeverLeavePartialContent) {
    TempDir dir;
    fs::path target = dir.path() / "race.json";
    std::string a(100000, 'a'), b(50000, 'b');
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 20; ++k) ASSERT_TRUE(write_file_atomically(target, i % 2 ? a : b));
        });
    for (auto& t : threads) t.join();
    std::string text = testsupport::read_text(target);
    EXPECT_TRUE(text == a || text == b);
    EXPECT_EQ(leftover_temp_files(dir.path()), 0);
}

TEST(KeepAside, MovesUnreadableFileUnderBadName) {
    TempDir dir;
    fs::path p = dir.path() / "history.json";
    testsupport::write_text(p, "{broken");
    auto aside = keep_aside(p);
    ASSERT_TRUE(aside);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(testsupport::read_text(*aside), "{broken");
    EXPECT_EQ(aside->filename().string().rfind("history.json.bad-", 0), 0u);
    testsupport::write_text(p, "{again");
    auto second = keep_aside(p);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *aside);  // a second file in the same second does not overwrite the first
    EXPECT_EQ(testsupport::read_text(*aside), "{broken");
}

TEST(AppDataDir, ReadsAppDataThenXdgElseFails) {
    TempDir dir;
    {
        ScopedEnv a("APPDATA", dir.path().string());
        auto d = platform::app_data_dir();
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, dir.path() / "Quillmate");
        EXPECT_FALSE(fs::exists(*d));  // not created here
    }
    {
        ScopedEnv a("APPDATA", std::nullopt), b("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
        EXPECT_EQ(*platform::app_data_dir(), dir.path() / "cfg" / "Quillmate");
    }
    {
        ScopedEnv a("APPDATA", std::nullopt), b("XDG_CONFIG_HOME", std::nullopt), c("HOME", std::nullopt);
        auto d = platform::app_data_dir();
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), "APPDATA not set");
    }
}

TEST(ReadFileBytes, MissingFileAndFolderAreErrorsNotExceptions) {
    TempDir dir;
    testsupport::write_text(dir.path() / "f.txt", std::string("a\0b", 3));
    auto ok = read_file_bytes(dir.path() / "f.txt");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, std::string("a\0b", 3));
    for (const auto& p : {dir.path() / "missing.json", dir.path()}) {
        auto r = read_file_bytes(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "read failed: " + p.string());
        EXPECT_TRUE(r.error().code());
    }
}
