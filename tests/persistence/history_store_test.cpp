#include "persistence/history/history_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/time_format.hpp"
#include "logging/logger.hpp"
#include "support/temp_dir.hpp"

namespace qm::history {
namespace {
using namespace std::chrono_literals;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

class HistoryTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::filesystem::path file = dir / "history.json";
    HistoryStore store{file, clock};

    DictationSession entry(std::string id, Clock::Duration age = 0s) {
        DictationSession e;
        e.id = std::move(id);
        e.created_at = timefmt::to_rfc3339(clock->now() - age);
        e.raw_transcript = "嗯那个热玛吉多少钱";
        e.final_text = "热玛吉多少钱？";
        e.mode = prefs::PolishMode::Light;
        e.insert_status = InsertStatus::Inserted;
        return e;
    }
    std::vector<std::string> ids() {
        auto list = load_history(file);
        EXPECT_TRUE(list.has_value());
        std::vector<std::string> out;
        for (auto& e : *list) out.push_back(e.id);
        return out;
    }
};

TEST_F(HistoryTest, AppendCreatesFileFromMissingOrEmptyAndWritesExactLayout) {
    for (bool empty_file : {false, true}) {
        std::filesystem::remove(file);
        if (empty_file) write_text(file, "");
        auto e = entry("a");
        e.duration_ms = 1500;
        e.dictionary_entry_count = 3;
        e.has_audio_recording = true;
        ASSERT_TRUE(append_history_entry(store, e, 7, std::nullopt).has_value());
        EXPECT_EQ(read_text(file),
                  "[\n  {\n    \"id\": \"a\",\n    \"createdAt\": \"2026-01-01T00:00:00+00:00\",\n"
                  "    \"rawTranscript\": \"嗯那个热玛吉多少钱\",\n    \"finalText\": \"热玛吉多少钱？\",\n"
                  "    \"mode\": \"light\",\n    \"stylePackId\": null,\n    \"translationActive\": false,\n"
                  "    \"polishSource\": null,\n    \"appBundleId\": null,\n    \"appName\": null,\n"
                  "    \"insertStatus\": \"inserted\",\n    \"errorCode\": null,\n    \"durationMs\": 1500,\n"
                  "    \"dictionaryEntryCount\": 3,\n    \"hasAudioRecording\": true\n  }\n]");
    }
}

TEST_F(HistoryTest, UndecodableFilesFailEveryLoadAndAreNeverWrittenOver) {
    const std::string valid_head =
        R"([{"id":"a","createdAt":"x","rawTranscript":"r","mode":"raw","insertStatus":"failed")";
    for (const std::string& bad : std::vector<std::string>{
             std::string("  \n"), valid_head + "}]", valid_head + R"(,"finalText":null}])",
             valid_head + R"(,"finalText":"f","id":"b"}])", valid_head + R"(,"finalText":"f","durationMs":-1}])",
             valid_head + R"(,"finalText":"f","durationMs":1.5}])",
             valid_head + R"(,"finalText":"f","dictionaryEntryCount":4294967296}])",
             R"([{"id":"a","createdAt":"x","rawTranscript":"r","finalText":"f","mode":"Raw","insertStatus":"failed"}])",
             R"([{"id":"a","createdAt":"x","rawTranscript":"r","finalText":"f","mode":"raw","insertStatus":"pasted"}])",
             valid_head + R"(,"finalText":"f","translationActive":null}])", std::string("[] []")}) {
        write_text(file, bad);
        auto loaded = load_history(file);
        ASSERT_FALSE(loaded.has_value()) << bad;
        EXPECT_EQ(loaded.error().message(), "decode failed: " + file.string());
        ASSERT_NE(loaded.error().source(), nullptr);
        EXPECT_FALSE(append_history_entry(store, entry("n"), 7, std::nullopt).has_value());
        EXPECT_FALSE(replace_history_entry(store, entry("a")).has_value());
        EXPECT_FALSE(remove_history_entry(store, "a").has_value());
        EXPECT_FALSE(recent_history_entries(store, 5).has_value());
        EXPECT_EQ(read_text(file), bad);
    }
    // Zero minutes reads nothing, so even a damaged file answers an empty list.
    auto none = recent_history_entries(store, 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// A window's name that is not UTF-8 (X11 names may be Latin-1) must not turn the history into a file no load can
// read: that one entry is refused and the history stays as it was.
TEST_F(HistoryTest, AnEntryWithBrokenTextIsRefusedAndTheFileStaysReadable) {
    ASSERT_TRUE(append_history_entry(store, entry("good"), 0, std::nullopt).has_value());
    const std::string before = read_text(file);
    auto broken = entry("broken");
    broken.app_name = std::string("Caf\xe9");
    auto appended = append_history_entry(store, broken, 0, std::nullopt);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().full_text(), "encode history failed: invalid UTF-8 in a text member");
    EXPECT_EQ(read_text(file), before);
    EXPECT_EQ(ids(), std::vector<std::string>{"good"});
}

TEST_F(HistoryTest, ClearKeepsADamagedFileAsideBeforeWritingEmptyList) {
    write_text(file, "[{broken");
    log::Capture capture;
    ASSERT_TRUE(clear_history_entries(store).has_value());
    EXPECT_EQ(read_text(file), "[]");
    int kept = 0;
    for (auto& p : std::filesystem::directory_iterator(dir.path())) {
        if (p.path().filename().string().starts_with("history.json.bad-")) {
            ++kept;
            EXPECT_EQ(read_text(p.path()), "[{broken");
        }
    }
    EXPECT_EQ(kept, 1);
    EXPECT_TRUE(capture.contains("[history] kept unreadable"));

    // A readable file is simply replaced, nothing kept aside.
    ASSERT_TRUE(append_history_entry(store, entry("a"), 0, std::nullopt).has_value());
    ASSERT_TRUE(clear_history_entries(store).has_value());
    EXPECT_EQ(read_text(file), "[]");
}

TEST_F(HistoryTest, UnknownKeysAndNullOptionalsLoadAndUnknownKeysVanishOnSave) {
    write_text(file, R"([{"finalText":"f","extra":[1,{"x":null}],"id":"a","createdAt":"c","rawTranscript":"r",)"
                     R"("mode":"formal","insertStatus":"copiedFallback","stylePackId":null,"durationMs":null}])");
    auto loaded = load_history(file);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].mode, prefs::PolishMode::Formal);
    EXPECT_EQ((*loaded)[0].insert_status, InsertStatus::CopiedFallback);
    EXPECT_FALSE((*loaded)[0].translation_active);
    ASSERT_TRUE(append_history_entry(store, entry("b"), 0, std::nullopt).has_value());
    EXPECT_EQ(read_text(file).find("extra"), std::string::npos);
    EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(HistoryTest, CapClampsTheMaximum) {
    struct Case {
        std::optional<std::uint32_t> max;
        std::size_t kept;
    };
    for (Case c : {Case{3u, 5}, Case{1000u, 200}, Case{std::nullopt, 200}, Case{0u, 5}, Case{7u, 7}}) {
        std::vector<DictationSession> many;
        for (int i = 0; i < 250; ++i) many.push_back(entry("old" + std::to_string(i)));
        ASSERT_TRUE(save_history(store, many).has_value());
        ASSERT_TRUE(append_history_entry(store, entry("new"), 0, c.max).has_value());
        auto list = ids();
        ASSERT_EQ(list.size(), c.kept);
        EXPECT_EQ(list.front(), "new");
        EXPECT_EQ(list.back(), "old" + std::to_string(c.kept - 2));
    }
}

TEST_F(HistoryTest, RetentionDropsOnlyReadableTimesStrictlyBeforeTheCutoff) {
    auto at_cutoff = entry("at-cutoff", 7 * 24h);
    auto unreadable = entry("unreadable");
    unreadable.created_at = "yesterday";
    auto offset = entry("offset");
    offset.created_at = "2025-12-25T08:00:00+08:00";  // 2025-12-25T00:00Z: 7 days before now, kept exactly
    auto offset_old = entry("offset-old");
    offset_old.created_at = "2025-12-25T07:59:59+08:00";
    ASSERT_TRUE(save_history(store, {entry("fresh", 1h), at_cutoff, entry("old", 8 * 24h), unreadable, offset,
                                     offset_old})
                    .has_value());
    ASSERT_TRUE(append_history_entry(store, entry("new"), 7, std::nullopt).has_value());
    EXPECT_EQ(ids(), (std::vector<std::string>{"new", "fresh", "at-cutoff", "unreadable", "offset"}));

    // Retention 0 keeps any age.
    ASSERT_TRUE(save_history(store, {entry("ancient", 10000 * 24h)}).has_value());
    ASSERT_TRUE(append_history_entry(store, entry("n"), 0, std::nullopt).has_value());
    EXPECT_EQ(ids(), (std::vector<std::string>{"n", "ancient"}));

    // The appended entry itself is dropped when it is already too old; the save still happens.
    ASSERT_TRUE(append_history_entry(store, entry("stale", 30 * 24h), 7, std::nullopt).has_value());
    EXPECT_EQ(ids(), (std::vector<std::string>{"n"}));

    // The longest retention cannot overflow: everything is kept.
    ASSERT_TRUE(append_history_entry(store, entry("max"), UINT32_MAX, std::nullopt).has_value());
    EXPECT_EQ(ids(), (std::vector<std::string>{"max", "n"}));

    // Times outside what a 64-bit nanosecond clock holds are still read as the moments they name.
    auto future = entry("year-2500");
    future.created_at = "2500-01-01T00:00:00Z";
    auto past = entry("year-1600");
    past.created_at = "1600-01-01T00:00:00.5Z";
    ASSERT_TRUE(save_history(store, {future, past}).has_value());
    ASSERT_TRUE(append_history_entry(store, entry("now"), 7, std::nullopt).has_value());
    EXPECT_EQ(ids(), (std::vector<std::string>{"now", "year-2500"}));
}

TEST_F(HistoryTest, RecentStopsAtTheFirstOlderEntry) {
    auto unreadable = entry("unreadable");
    unreadable.created_at = "??";
    ASSERT_TRUE(save_history(store, {entry("m1", 1min), unreadable, entry("m3", 3min), entry("m10", 10min),
                                     entry("m2", 2min)})
                    .has_value());
    auto recent = recent_history_entries(store, 5);
    ASSERT_TRUE(recent.has_value());
    ASSERT_EQ(recent->size(), 3u);
    EXPECT_EQ((*recent)[0].id, "m1");
    EXPECT_EQ((*recent)[1].id, "unreadable");
    EXPECT_EQ((*recent)[2].id, "m3");
    EXPECT_EQ(recent_history_entries(store, UINT32_MAX)->size(), 5u);
}

TEST_F(HistoryTest, ReplaceAndRemoveWorkOnIds) {
    auto first = entry("dup");
    auto second = entry("dup");
    second.final_text = "second";
    ASSERT_TRUE(save_history(store, {first, entry("other"), second}).has_value());
    std::string before = read_text(file);

    auto missing = replace_history_entry(store, entry("nope"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(*missing);
    EXPECT_EQ(read_text(file), before);

    auto changed = entry("dup");
    changed.final_text = "changed";
    changed.error_code = std::string(kErrorPolishFailed);
    ASSERT_TRUE(*replace_history_entry(store, changed));
    auto list = *load_history(file);
    EXPECT_EQ(list[0], changed);
    EXPECT_EQ(list[2].final_text, "second");

    ASSERT_TRUE(remove_history_entry(store, "unknown").has_value());
    ASSERT_TRUE(remove_history_entry(store, "dup").has_value());
    EXPECT_EQ(ids(), (std::vector<std::string>{"other"}));
}

TEST_F(HistoryTest, EmptyListAndCompactForm) {
    ASSERT_TRUE(save_history(store, {}).has_value());
    EXPECT_EQ(read_text(file), "[]");
    auto e = entry("i");
    e.style_pack_id = "builtin.light";
    e.insert_status = InsertStatus::PasteSent;
    e.error_code = std::string(kErrorQaSession);
    e.dictionary_entry_count = 0;
    EXPECT_EQ(serialize_dictation_session(e),
              R"({"id":"i","createdAt":"2026-01-01T00:00:00+00:00","rawTranscript":"嗯那个热玛吉多少钱",)"
              R"("finalText":"热玛吉多少钱？","mode":"light","stylePackId":"builtin.light","translationActive":false,)"
              R"("polishSource":null,"appBundleId":null,"appName":null,"insertStatus":"pasteSent",)"
              R"("errorCode":"qaSession","durationMs":null,"dictionaryEntryCount":0,"hasAudioRecording":null})");
}

TEST_F(HistoryTest, ConcurrentAppendsLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                ASSERT_TRUE(append_history_entry(store, entry(std::to_string(t) + "-" + std::to_string(i)), 7, 100u)
                                .has_value());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ids().size(), 40u);
}

TEST(HistoryOpen, UsesTheRoamingFolderAndReadsNothing) {
    TempDir dir;
    testsupport::ScopedEnv appdata("APPDATA", dir.path().string());
    auto store = open_history_store();
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ((*store)->path(), dir.path() / "Quillmate" / "history.json");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "Quillmate"));
    EXPECT_FALSE(std::filesystem::exists((*store)->path()));
    EXPECT_EQ(history_fallback_path().filename(), "wordlark_history_fallback.json");
}

}  // namespace
}  // namespace qm::history
