#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <span>

#include "lib/folders/app_folders.hpp"
#include "logging/logger.hpp"
#include "support/temp_dir.hpp"

namespace qm::folders {
namespace {
namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::read_text;
using testsupport::write_text;

class FoldersTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().string()};
    fs::path data() const { return dir.path() / "Quillmate"; }
    fs::path recordings() const { return data() / "recordings"; }

    // Writes n recordings; recording i is i minutes old (so rec-000 is the newest).
    void make_recordings(int n, std::chrono::system_clock::time_point now) {
        fs::create_directories(recordings());
        for (int i = 0; i < n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "rec-%03d.wav", i);
            fs::path p = recordings() / name;
            write_text(p, "RIFF");
            fs::last_write_time(p, std::chrono::file_clock::from_sys(now - std::chrono::minutes(i)));
        }
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(recordings())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(FoldersTest, RecordingFileNames) {
    struct Case {
        const char* name;
        bool recording;
    } cases[] = {{"a.wav", true}, {"x.y.wav", true}, {"a.WAV", false}, {".wav", false},
                 {"notes.txt", false}, {"wav", false}, {"..", false}, {"a.wav.tmp", false}};
    for (const auto& c : cases) EXPECT_EQ(is_recording_file_name(c.name), c.recording) << c.name;
}

TEST_F(FoldersTest, RecordingPathCreatesTheFolder) {
    auto path = recording_path("abc");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, recordings() / "abc.wav");
    EXPECT_TRUE(fs::is_directory(recordings()));
}

TEST_F(FoldersTest, CountLimitKeepsTheNewest) {
    struct Case {
        std::optional<std::uint32_t> max;
        int files;
        std::size_t kept;
    } cases[] = {{std::nullopt, 205, 200}, {0, 5, 1}, {500, 205, 200}, {3, 5, 3}, {10, 5, 5}};
    const auto now = std::chrono::system_clock::now();
    for (const auto& c : cases) {
        fs::remove_all(recordings());
        make_recordings(c.files, now);
        ASSERT_TRUE(prune_recordings(0, c.max));
        auto left = names();
        ASSERT_EQ(left.size(), c.kept);
        // The newest survive: rec-000 .. rec-(kept-1).
        EXPECT_EQ(left.front(), "rec-000.wav");
        char last[32];
        std::snprintf(last, sizeof last, "rec-%03zu.wav", c.kept - 1);
        EXPECT_EQ(left.back(), last);
    }
}

TEST_F(FoldersTest, TheRecordingBeingMadeIsNeitherDeletedNorCounted) {
    // Pruned while a dictation records: the three newest older recordings stay beside the new one, even when
    // the new file carries the oldest time (its header is written last).
    const auto now = std::chrono::system_clock::now();
    make_recordings(5, now);
    write_text(recordings() / "session-now.wav", "RIFF");
    fs::last_write_time(recordings() / "session-now.wav", std::chrono::file_clock::from_sys(now - std::chrono::hours(24 * 400)));
    ASSERT_TRUE(prune_recordings(30, 3, *system_clock(), "session-now"));
    EXPECT_EQ(names(), (std::vector<std::string>{"rec-000.wav", "rec-001.wav", "rec-002.wav", "session-now.wav"}));
}

TEST_F(FoldersTest, AgeLimitDeletesOnlyOlderRecordingsAndNeverOtherFiles) {
    ManualClock clock;
    const auto now = clock.now();
    fs::create_directories(recordings());
    auto touch = [&](const char* name, std::chrono::hours age) {
        write_text(recordings() / name, "x");
        fs::last_write_time(recordings() / name, std::chrono::file_clock::from_sys(now - age));
    };
    touch("fresh.wav", std::chrono::hours(7 * 24 - 1));
    touch("old.wav", std::chrono::hours(7 * 24 + 1));
    touch("old.WAV", std::chrono::hours(900));
    touch("notes.txt", std::chrono::hours(900));
    touch(".wav", std::chrono::hours(900));

    ASSERT_TRUE(prune_recordings(0, std::nullopt, clock));  // 0 days: no age limit
    EXPECT_EQ(names().size(), 5u);
    ASSERT_TRUE(prune_recordings(7, std::nullopt, clock));
    EXPECT_EQ(names(), (std::vector<std::string>{".wav", "fresh.wav", "notes.txt", "old.WAV"}));
    // A retention longer than the clock's history deletes nothing.
    ASSERT_TRUE(prune_recordings(4'000'000'000u, std::nullopt, clock));
    EXPECT_EQ(names().size(), 4u);
}

TEST_F(FoldersTest, MissingFoldersAreSuccess) {
    EXPECT_TRUE(prune_recordings(7, 3));
    ScopedEnv no_appdata("APPDATA", std::nullopt);
    ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_TRUE(prune_recordings(7, 3));
}

TEST_F(FoldersTest, ModelsDirUsesTheTrimmedBase) {
    auto base = dir.path() / "Models";
    auto with_base = models_dir("  " + base.string() + " \t");
    ASSERT_TRUE(with_base);
    EXPECT_EQ(*with_base, base / "Wordlark" / "models");
    EXPECT_TRUE(fs::is_directory(*with_base));
    for (std::optional<std::string_view> blank : {std::optional<std::string_view>{}, std::optional<std::string_view>{"   "},
                                                  std::optional<std::string_view>{"\u3000"}}) {
        auto def = models_dir(blank);
        ASSERT_TRUE(def);
        EXPECT_EQ(*def, data() / "models");
    }
}

TEST_F(FoldersTest, ModelsBaseIsReadFromThePreferencesFile) {
    auto prefs = data() / "preferences.json";
    // No file, an empty file, a blank value, a value of another type: the default folder.
    for (const char* text : {"", R"({"localAsrModelsBaseDir":"  "})", R"({"localAsrModelsBaseDir":5})", "[1,2]"}) {
        write_text(prefs, text);
        auto dir_ = read_local_asr_models_base_dir();
        ASSERT_TRUE(dir_) << text;
        EXPECT_EQ(*dir_, data() / "models") << text;
    }
    write_text(prefs, R"({"localAsrModelsBaseDir":" )" + (dir.path() / "B").string() + R"( "})");
    auto chosen = read_local_asr_models_base_dir();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, dir.path() / "B" / "Wordlark" / "models");
    auto foundry = foundry_local_dir();
    ASSERT_TRUE(foundry);
    EXPECT_EQ(*foundry, *chosen / "foundry-local");
    EXPECT_TRUE(fs::is_directory(*foundry));

    write_text(prefs, "{broken");
    auto bad = read_local_asr_models_base_dir();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "decode failed: " + prefs.string());
}

TEST_F(FoldersTest, ProbeWritesAndRemovesItsFile) {
    auto probed = probe_models_dir_writable(std::nullopt);
    ASSERT_TRUE(probed);
    EXPECT_TRUE(fs::is_empty(*probed));

    fs::permissions(*probed, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) {
        auto refused = probe_models_dir_writable(std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message().starts_with("write probe failed: " + (*probed / ".wordlark-write-test-").string()));
    }
    fs::permissions(*probed, fs::perms::owner_all);
}

TEST_F(FoldersTest, MigrationMovesMergesAndNeverOverwrites) {
    auto old_dir = dir.path() / "old";
    auto new_dir = dir.path() / "new";
    write_text(old_dir / "modelA" / "a.onnx", "A");
    write_text(old_dir / "shared" / "only-old.txt", "old");
    write_text(old_dir / "shared" / "both.txt", "old-both");
    write_text(new_dir / "shared" / "both.txt", "new-both");

    ASSERT_TRUE(migrate_models_dir(old_dir, new_dir));
    EXPECT_EQ(read_text(new_dir / "modelA" / "a.onnx"), "A");
    EXPECT_EQ(read_text(new_dir / "shared" / "only-old.txt"), "old");
    EXPECT_EQ(read_text(new_dir / "shared" / "both.txt"), "new-both");
    // The file that exists in both places stays in both, so the old folder stays.
    EXPECT_EQ(read_text(old_dir / "shared" / "both.txt"), "old-both");
    EXPECT_FALSE(fs::exists(old_dir / "modelA"));
    EXPECT_TRUE(fs::exists(old_dir));

    fs::remove(old_dir / "shared" / "both.txt");
    ASSERT_TRUE(migrate_models_dir(old_dir, new_dir));
    EXPECT_FALSE(fs::exists(old_dir));
}

TEST_F(FoldersTest, MigrationToTheSameOrAMissingFolderDoesNothing) {
    auto models = dir.path() / "m";
    write_text(models / "x.bin", "x");
    ASSERT_TRUE(migrate_models_dir(models, dir.path() / "." / "m"));
    EXPECT_EQ(read_text(models / "x.bin"), "x");
    ASSERT_TRUE(migrate_models_dir(dir.path() / "absent", models));
    EXPECT_EQ(read_text(models / "x.bin"), "x");
}

TEST_F(FoldersTest, MigrationIntoItsOwnSubfolderIsRefused) {
    auto old_dir = dir.path() / "Wordlark" / "models";
    write_text(old_dir / "model" / "weights.bin", "w");
    for (fs::path inner : {old_dir / "sub" / "Wordlark" / "models", old_dir / "Wordlark" / "models",
                           old_dir / ".." / "models" / "deeper"}) {
        auto result = migrate_models_dir(old_dir, inner);
        ASSERT_FALSE(result) << inner;
        EXPECT_NE(result.error().message().find("into its own subfolder"), std::string::npos);
        EXPECT_FALSE(fs::exists(inner)) << "nothing may be created";
    }
    EXPECT_EQ(read_text(old_dir / "model" / "weights.bin"), "w");
    // The other way round (the new folder above the old one) is an ordinary move.
    ASSERT_TRUE(migrate_models_dir(old_dir, dir.path() / "Wordlark"));
    EXPECT_EQ(read_text(dir.path() / "Wordlark" / "model" / "weights.bin"), "w");
}

TEST_F(FoldersTest, CopyFallbackSkipsExistingTargets) {
    auto src = dir.path() / "src";
    auto dst = dir.path() / "dst";
    write_text(src / "a" / "1.txt", "one");
    write_text(src / "b.txt", "b");
    write_text(dst / "b.txt", "keep");
    ASSERT_TRUE(copy_dir_tree(src, dst));
    EXPECT_EQ(read_text(dst / "a" / "1.txt"), "one");
    EXPECT_EQ(read_text(dst / "b.txt"), "keep");
    EXPECT_TRUE(remove_dir_if_empty(src));
    EXPECT_TRUE(fs::exists(src));
}

TEST_F(FoldersTest, StaleStoreCopiesOfAKilledSaveAreRemovedAtStart) {
    const std::string uuid = "9d1c2b3a-4f5e-4d6c-8b7a-0e1f2d3c4b5a";
    const fs::path stale[] = {data() / ("preferences.json.tmp-" + uuid),
                              data() / "style_packs" / ("custom.json.tmp-" + uuid),
                              dir.path() / "com.example.app" / ("windows-capsule-position.json.tmp-" + uuid)};
    const fs::path kept[] = {data() / "preferences.json", data() / "recordings" / "a" / ("x.tmp-" + uuid)};
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& group : {std::span<const fs::path>(stale), std::span<const fs::path>(kept)})
        for (const auto& p : group) {
            fs::create_directories(p.parent_path());
            write_text(p, "{");
            fs::last_write_time(p, old);
        }
    remove_stale_store_temporaries("com.example.app");
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace qm::folders
