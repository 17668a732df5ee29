#include "persistence/dictionary/dictionary_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "logging/logger.hpp"
#include "persistence/dictionary/builtin_hotwords.hpp"
#include "persistence/dictionary/unicode_lower.hpp"
#include "support/temp_dir.hpp"

namespace qm::vocab {
namespace {
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

TEST(BuiltinHotwords, ListHasTheDocumentedShape) {
    std::string_view text = builtin_medical_hotwords_text();
    EXPECT_EQ(text.size(), 12651u);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string_view::npos) << "every line ends with CR LF";
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    ASSERT_EQ(lines.size(), 1006u);
    EXPECT_EQ(lines[0], "面部提升");
    EXPECT_EQ(lines[1], "抗衰");
    EXPECT_EQ(lines[2], "抗初老");
    EXPECT_EQ(lines[3], "年轻化");
    std::set<std::string> lowered;
    int latin = 0;
    for (auto line : lines) {
        auto chars = utf::count_scalars(line);
        EXPECT_GE(chars, 2u) << line;
        EXPECT_LE(chars, 12u) << line;
        EXPECT_EQ(qm::text::trim(line), line);
        EXPECT_FALSE(line.starts_with('#'));
        EXPECT_TRUE(lowered.insert(unicode_lower(line)).second) << "repeated: " << line;
        bool ascii = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii) ++latin;
    }
    EXPECT_EQ(latin, 68);
    for (const char* sample : {"光电抗衰", "中下面部提升", "苹果肌复位", "法令纹改善", "泪沟", "黑眼圈", "双下巴", "颊脂垫"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), sample), lines.end()) << sample;
    }
    auto phrases = parse_hotword_text(text);
    ASSERT_EQ(phrases.size(), 1006u);
    EXPECT_EQ(phrases[0], "面部提升");
    EXPECT_NE(std::find(phrases.begin(), phrases.end(), "Thermage FLX"), phrases.end()) << "a space is no separator";
}

TEST(HotwordText, SplitsTrimsSkipsAndDeduplicates) {
    auto phrases = parse_hotword_text(
        "# comment\r\n\r\n  热玛吉 、超声炮，水光；嗨体\tFotona,PicoWay;M22\r\n\u3000\r\nfotona\r\nThermage FLX\n热玛吉");
    EXPECT_EQ(phrases, (std::vector<std::string>{"热玛吉", "超声炮", "水光", "嗨体", "Fotona", "PicoWay", "M22",
                                                 "Thermage FLX"}));
}

TEST(UnicodeLower, UsesTheFullMapping) {
    EXPECT_EQ(unicode_lower("ABC Émile ΣΊΣΥΦΟΣ Привет ＡＢ"), "abc émile σίσυφος привет ａｂ");
    EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
    EXPECT_EQ(unicode_lower("热玛吉FLX"), "热玛吉flx");
}

class DictionaryTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::filesystem::path file = dir / "dictionary.json";
    DictionaryStore store{file, clock};

    DictionaryEntry make(std::string id, std::string phrase, bool enabled = true, std::uint64_t hits = 0) {
        return DictionaryEntry{std::move(id), std::move(phrase), std::nullopt, enabled, hits, "t"};
    }
};

TEST_F(DictionaryTest, ReadsTolerantlyAndRefusesDamagedFiles) {
    EXPECT_TRUE(list_vocab(store)->empty());
    write_text(file, "");
    EXPECT_TRUE(list_vocab(store)->empty());

    write_text(file, R"([{"id":"a","phrase":"p","hitCount":5,"notes":"n","other":{"x":1}},{"id":"b","phrase":""}])");
    auto entries = list_vocab(store);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].hits, 5u);
    EXPECT_EQ((*entries)[0].note, "n");
    EXPECT_TRUE((*entries)[0].enabled);
    EXPECT_EQ((*entries)[1].created_at, "");
    EXPECT_EQ((*entries)[1].note, std::nullopt);

    for (std::string bad : {std::string(" \n "), std::string(R"([{"id":"a","phrase":"p","hits":1,"hitCount":2}])"),
                            std::string(R"([{"id":"a","phrase":"p","note":"x","notes":"y"}])"),
                            std::string(R"([{"id":"a"}])"), std::string(R"([{"id":"a","phrase":"p","hits":-1}])"),
                            std::string(R"([{"id":"a","phrase":"p","enabled":null}])"), std::string("{}")}) {
        write_text(file, bad);
        auto loaded = list_vocab(store);
        ASSERT_FALSE(loaded.has_value()) << bad;
        EXPECT_EQ(loaded.error().message(), "decode failed: " + file.string());
        // No change and no seeding writes over a file that does not decode.
        EXPECT_FALSE(add_vocab(store, "x", std::nullopt).has_value());
        EXPECT_FALSE(record_vocab_hits(store, "xp").has_value());
        seed_builtin_hotwords(store, "热玛吉\r\n", dir / "marker");
        EXPECT_FALSE(std::filesystem::exists(dir / "marker"));
        EXPECT_EQ(read_text(file), bad);
    }
}

TEST_F(DictionaryTest, AddStoresAsGivenNewestFirstWithExactLayout) {
    clock->advance(std::chrono::milliseconds(12'500) + std::chrono::nanoseconds(100));
    auto a = add_vocab(store, " 热玛吉 ", std::string("备注"));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->phrase, " 热玛吉 ");
    EXPECT_EQ(a->created_at, "2026-01-01T00:00:12.500000100+00:00");
    EXPECT_TRUE(is_uuid_text(a->id));
    auto b = add_vocab(store, "", std::nullopt);
    auto c = add_vocab(store, "", std::nullopt);
    ASSERT_TRUE(b && c);
    EXPECT_NE(b->id, c->id);
    auto entries = *list_vocab(store);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], *c);
    EXPECT_EQ(entries[2], *a);
    EXPECT_EQ(
        serialize_dictionary_entry(entries[2]),
        R"({"id":")" + a->id +
            R"(","phrase":" 热玛吉 ","note":"备注","enabled":true,"hits":0,"createdAt":"2026-01-01T00:00:12.500000100+00:00"})");
    std::string text = read_text(file);
    EXPECT_TRUE(text.starts_with(
        "[\n  {\n    \"id\": \"" + c->id +
        "\",\n    \"phrase\": \"\",\n    \"note\": null,\n"
        "    \"enabled\": true,\n    \"hits\": 0,\n    \"createdAt\": \"2026-01-01T00:00:12.500000100+00:00\"\n  },\n"))
        << text;
    EXPECT_TRUE(text.ends_with("\n  }\n]"));
    ASSERT_TRUE(save_dictionary(store, {}).has_value());
    EXPECT_EQ(read_text(file), "[]");
}

TEST_F(DictionaryTest, SetEnabledAndRemove) {
    ASSERT_TRUE(save_dictionary(store, {make("x", "a"), make("x", "b"), make("y", "c", false)}).has_value());
    auto missing = set_vocab_enabled(store, "z", true);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "dictionary entry z not found");

    // Setting the value an entry already has still rewrites the file.
    std::filesystem::remove(file);
    ASSERT_TRUE(save_dictionary(store, {make("x", "a"), make("x", "b"), make("y", "c", false)}).has_value());
    auto before_time = std::filesystem::last_write_time(file);
    std::filesystem::last_write_time(file, before_time - std::chrono::hours(1));
    ASSERT_TRUE(set_vocab_enabled(store, "y", false).has_value());
    EXPECT_GT(std::filesystem::last_write_time(file), before_time - std::chrono::hours(1));

    ASSERT_TRUE(set_vocab_enabled(store, "x", false).has_value());
    auto entries = *list_vocab(store);
    EXPECT_FALSE(entries[0].enabled);
    EXPECT_TRUE(entries[1].enabled);

    std::string before = read_text(file);
    ASSERT_TRUE(remove_vocab(store, "nope").has_value());
    EXPECT_EQ(read_text(file), before);
    ASSERT_TRUE(remove_vocab(store, "x").has_value());
    EXPECT_EQ(list_vocab(store)->size(), 1u);
}

// Applying a preset in one call leaves the list, and counts the failures, as adding each phrase and switching on
// each entry one call at a time does; only the new entries' ids and times differ.
TEST_F(DictionaryTest, ABatchLeavesWhatThePhraseByPhraseWalkLeaves) {
    const std::vector<DictionaryEntry> before = {make("off", "热玛吉", false), make("on", "超声炮"),
                                                 make("off", "水光针", false)};
    const std::vector<std::string> phrases = {"玻尿酸", std::string("\xff\xfe坏"), "Fotona 4D", "玻尿酸", ""};
    const std::vector<std::string> enable = {"off", "nope", "on"};
    const std::filesystem::path walked_file = dir / "walked.json";
    DictionaryStore walked{walked_file, clock};
    ASSERT_TRUE(save_dictionary(walked, before).has_value());
    ASSERT_TRUE(save_dictionary(store, before).has_value());

    std::size_t walk_failures = 0;
    std::size_t walk_added = 0;
    for (const auto& phrase : phrases) {
        const bool added = add_vocab(walked, phrase, std::nullopt).has_value();
        walk_added += added ? 1 : 0;
        walk_failures += added ? 0 : 1;
    }
    for (const auto& id : enable) walk_failures += set_vocab_enabled(walked, id, true) ? 0 : 1;

    const VocabBatchOutcome outcome = add_vocab_batch(store, phrases, enable);
    EXPECT_EQ(outcome, (VocabBatchOutcome{walk_added, 2, walk_failures}));
    const auto anonymous = [](std::vector<DictionaryEntry> entries) {
        for (auto& e : entries) {
            if (!is_uuid_text(e.id)) continue;
            e.id = "new";
            e.created_at = "now";
        }
        return entries;
    };
    const auto batch_list = list_vocab(store);
    const auto walk_list = list_vocab(walked);
    ASSERT_TRUE(batch_list && walk_list);
    EXPECT_EQ(anonymous(*batch_list), anonymous(*walk_list));
    EXPECT_EQ(batch_list->size(), before.size() + walk_added);
    EXPECT_EQ((*batch_list)[0].phrase, "");  // the last phrase added comes first

    // A file that does not read: every step fails and the file stays as it was.
    write_text(file, "{}");
    EXPECT_EQ(add_vocab_batch(store, phrases, enable), (VocabBatchOutcome{0, 0, phrases.size() + enable.size()}));
    EXPECT_EQ(read_text(file), "{}");
    EXPECT_EQ(add_vocab_batch(store, {}, {}), VocabBatchOutcome{});
}

TEST_F(DictionaryTest, RecordHitsCountsNonOverlappingCaseFolded) {
    struct Case {
        const char* text;
        std::uint64_t expected_total;
        std::uint64_t aa_hits;
    };
    for (Case c : {Case{"aaaa", 2, 2}, Case{"aaa", 1, 1}, Case{"xAAx", 1, 1}, Case{"a", 0, 0}}) {
        ASSERT_TRUE(save_dictionary(store, {make("1", " AA\u3000"), make("2", "aa", false), make("3", "  ")})
                        .has_value());
        std::string before = read_text(file);
        auto total = record_vocab_hits(store, c.text);
        ASSERT_TRUE(total.has_value());
        EXPECT_EQ(*total, c.expected_total) << c.text;
        auto entries = *list_vocab(store);
        EXPECT_EQ(entries[0].hits, c.aa_hits);
        EXPECT_EQ(entries[1].hits, 0u) << "disabled entries are not counted";
        if (c.expected_total == 0) {
            EXPECT_EQ(read_text(file), before) << "nothing counted, nothing written";
        }
    }
    // Chinese and Latin brand names in dictated text.
    ASSERT_TRUE(save_dictionary(store, {make("1", "热玛吉"), make("2", "fotona")}).has_value());
    EXPECT_EQ(*record_vocab_hits(store, "热玛吉和FOTONA，还有热玛吉"), 3u);
    // Saturation at the 64-bit maximum.
    ASSERT_TRUE(save_dictionary(store, {make("1", "a", true, std::numeric_limits<std::uint64_t>::max())}).has_value());
    EXPECT_EQ(*record_vocab_hits(store, "aaa"), 3u);
    EXPECT_EQ((*list_vocab(store))[0].hits, std::numeric_limits<std::uint64_t>::max());
    // Empty text reads nothing, even a damaged file.
    write_text(file, "oops");
    EXPECT_EQ(*record_vocab_hits(store, ""), 0u);
}

TEST_F(DictionaryTest, ConcurrentChangesLoseNothing) {
    std::atomic<std::uint64_t> reported{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                ASSERT_TRUE(add_vocab(store, "热玛吉", std::nullopt).has_value());
                auto total = record_vocab_hits(store, "热玛吉");
                ASSERT_TRUE(total.has_value());
                reported += *total;
            }
        });
    }
    for (auto& th : threads) th.join();
    auto entries = *list_vocab(store);
    ASSERT_EQ(entries.size(), 40u);
    std::uint64_t hits = 0;
    for (auto& e : entries) hits += e.hits;
    EXPECT_EQ(hits, reported.load()) << "every counted hit was stored";
}

class SeedingTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().string()};
    std::filesystem::path folder = dir.path() / "Quillmate";
    std::filesystem::path file = folder / "dictionary.json";
    std::filesystem::path marker = folder / ".medical-hotwords-20260703-v1";
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(SeedingTest, FirstStartSeedsTheWholeListInOrder) {
    log::Capture capture;
    auto store = open_dictionary_store(clock);
    ASSERT_TRUE(store.has_value());
    auto entries = *list_vocab(**store);
    ASSERT_EQ(entries.size(), 1006u);
    auto phrases = parse_hotword_text(builtin_medical_hotwords_text());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].phrase, phrases[i]);
        EXPECT_EQ(entries[i].note, "内置医美热词");
        EXPECT_TRUE(entries[i].enabled);
        EXPECT_EQ(entries[i].hits, 0u);
        EXPECT_EQ(entries[i].created_at, "2026-01-01T00:00:00+00:00");
        ASSERT_TRUE(entries[i].id.starts_with("medical-hotword-"));
        EXPECT_TRUE(is_uuid_text(std::string_view(entries[i].id).substr(16)));
        ids.insert(entries[i].id);
    }
    EXPECT_EQ(ids.size(), 1006u);
    EXPECT_TRUE(capture.contains("[vocab] seeded builtin medical hotwords count=1006"));
    EXPECT_EQ(read_text(marker), "seeded");
}

TEST_F(SeedingTest, ExistingPhrasesAreMatchedTrimmedAndCaseFolded) {
    write_text(file, R"([{"id":"u1","phrase":" 抗衰\u3000","enabled":false},{"id":"u2","phrase":"THERMAGE flx"}])");
    log::Capture capture;
    auto store = open_dictionary_store(clock);
    auto entries = *list_vocab(**store);
    ASSERT_EQ(entries.size(), 2u + 1006u - 2u);
    EXPECT_EQ(entries[0].id, "u1");
    EXPECT_EQ(entries[1].id, "u2");
    EXPECT_EQ(entries[2].phrase, "面部提升");
    EXPECT_EQ(entries[3].phrase, "抗初老") << "抗衰 is already present";
    EXPECT_TRUE(capture.contains("count=1004"));
}

TEST_F(SeedingTest, MarkerAndFileRulesDecideWhetherToSeed) {
    ASSERT_TRUE(open_dictionary_store(clock).has_value());
    auto store = std::make_unique<DictionaryStore>(file, clock);
    auto all = *list_vocab(*store);
    ASSERT_TRUE(remove_vocab(*store, all[0].id).has_value());
    ASSERT_TRUE(add_vocab(*store, "我的词", std::nullopt).has_value());

    // Both present: nothing is seeded, the removed entry stays removed.
    ASSERT_TRUE(open_dictionary_store(clock).has_value());
    EXPECT_EQ(list_vocab(*store)->size(), 1006u);

    // Only the marker deleted: the removed built-in entry comes back, at the end; nothing else changes.
    std::filesystem::remove(marker);
    log::Capture capture;
    ASSERT_TRUE(open_dictionary_store(clock).has_value());
    auto entries = *list_vocab(*store);
    ASSERT_EQ(entries.size(), 1007u);
    EXPECT_EQ(entries[0].phrase, "我的词");
    EXPECT_EQ(entries.back().phrase, "面部提升");
    EXPECT_TRUE(capture.contains("count=1"));
    EXPECT_TRUE(std::filesystem::exists(marker));

    // Marker present but nothing to add: no save and no INFO line, yet the marker is (re)written.
    std::filesystem::remove(marker);
    log::Capture quiet;
    ASSERT_TRUE(open_dictionary_store(clock).has_value());
    EXPECT_FALSE(quiet.contains("[vocab] seeded"));
    EXPECT_TRUE(std::filesystem::exists(marker));

    // dictionary.json deleted: every built-in entry returns.
    std::filesystem::remove(file);
    ASSERT_TRUE(open_dictionary_store(clock).has_value());
    EXPECT_EQ(list_vocab(*store)->size(), 1006u);
}

TEST_F(SeedingTest, AFailedSeedingIsLoggedAndRetriedLater) {
    write_text(file, "not json");
    log::Capture capture;
    auto store = open_dictionary_store(clock);
    ASSERT_TRUE(store.has_value()) << "the store still opens";
    EXPECT_TRUE(capture.contains("[vocab] seed builtin medical hotwords failed: decode failed: " + file.string()));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(read_text(file), "not json");
}

TEST(DictionaryOpen, FailsWithoutDataFolder) {
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    auto store = open_dictionary_store();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(), "APPDATA not set");
    EXPECT_EQ(dictionary_fallback_path().filename(), "wordlark_vocab_fallback.json");
}

}  // namespace
}  // namespace qm::vocab
