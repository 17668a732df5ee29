#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "support/file_size_limit.hpp"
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

TEST(AtomicWrite, FullDiskKeepsTargetAndLeavesNoTemporary) {
    TempDir dir;
    fs::path target = dir.path() / "history.json";
    ASSERT_TRUE(write_file_atomically(target, "old"));
    for (int start = 0; start < 3; ++start) {  // each start on a full disk tries once more
        Status result;
        {
            testsupport::ScopedFileSizeLimit full_disk(64);
            result = write_file_atomically(target, std::string(4096, 'n'));
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message().rfind("write tmp failed: ", 0), 0u) << result.error().message();
    }
    EXPECT_EQ(testsupport::read_text(target), "old");
    EXPECT_EQ(leftover_temp_files(dir.path()), 0);
}

TEST(AtomicWrite, StaleTemporariesOfAKilledWriterAreRemovedAtStart) {
    TempDir dir;
    fs::create_directories(dir.path() / "style_packs");
    const std::string uuid = "3f2b8c1e-7d4a-4e6b-9a0c-5b1d2e3f4a5b";
    const fs::path stale[] = {dir.path() / ("preferences.json.tmp-" + uuid),
                              dir.path() / "style_packs" / ("pack.json.tmp-" + uuid)};
    const fs::path fresh = dir.path() / ("history.json.tmp-" + std::string("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
    const fs::path kept[] = {dir.path() / "notes.tmp-backup", dir.path() / ("preferences.json.tmp-" + uuid + "x"),
                             dir.path() / "preferences.json", fresh};
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& p : stale) {
        testsupport::write_text(p, "half");
        fs::last_write_time(p, old);
    }
    for (const auto& p : kept) {
        testsupport::write_text(p, "keep");
        if (p != fresh) fs::last_write_time(p, old);
    }
    // The fresh one may belong to a write in progress in another process: left alone.
    EXPECT_EQ(remove_stale_temporary_files(dir.path(), std::chrono::seconds(60)), 2u);
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(remove_stale_temporary_files(dir.path() / "missing", std::chrono::seconds(60)), 0u);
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

namespace {
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The process umask for the lifetime of the object.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};
}  // namespace

// With the common umask 022: what the writers make is owner-only, and a tree left more open is tightened without
// following a link out of it.
TEST(PrivateFiles, NewFoldersAndFilesAreOwnerOnlyAndAnOpenTreeIsTightened) {
    const ScopedUmask umask(022);
    TempDir dir;
    const fs::path store = dir.path() / "roaming" / "Quillmate" / "dictionary.json";
    ASSERT_TRUE(write_file_atomically(store, "[]"));
    ASSERT_TRUE(write_file_flushed(dir.path() / "roaming" / "Quillmate" / "cases.json.tmp", "{}"));
    for (const auto& [path, mode] : std::vector<std::pair<fs::path, unsigned>>{
             {dir.path() / "roaming", 0700},
             {dir.path() / "roaming" / "Quillmate", 0700},
             {store, 0600},
             {dir.path() / "roaming" / "Quillmate" / "cases.json.tmp", 0600}})
        EXPECT_EQ(mode_of(path), mode) << path;

    // An older run's tree (0755 folders, 0644 and 0755 files) with a link to a file of the user's elsewhere.
    const fs::path older = dir.path() / "older";
    fs::create_directories(older / "工作后台" / "images");
    testsupport::write_text(older / "工作后台" / "cases.json", "[]");
    testsupport::write_text(older / "工作后台" / "images" / "a.png", "png");
    testsupport::write_text(older / "tool", "#!/bin/sh\n");
    ::chmod((older / "tool").c_str(), 0755);
    testsupport::write_text(dir.path() / "users-own.txt", "mine");
    fs::create_symlink(dir.path() / "users-own.txt", older / "link");
    EXPECT_EQ(make_private_tree(older), 6u);
    for (const auto& [path, mode] : std::vector<std::pair<fs::path, unsigned>>{
             {older, 0700},
             {older / "工作后台", 0700},
             {older / "工作后台" / "images", 0700},
             {older / "工作后台" / "cases.json", 0600},
             {older / "工作后台" / "images" / "a.png", 0600},
             {older / "tool", 0700},
             {dir.path() / "users-own.txt", 0644}})
        EXPECT_EQ(mode_of(path), mode) << path;
    EXPECT_EQ(make_private_tree(older), 0u);  // nothing left to change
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
