#include "persistence/dictionary/hotword_lists.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "persistence/dictionary/builtin_hotwords.hpp"
#include "support/temp_dir.hpp"

namespace qm::vocab {
namespace {
using testsupport::TempDir;
using testsupport::write_text;

DictionaryEntry entry(std::string phrase, std::uint64_t hits = 0, std::optional<std::string> note = std::nullopt,
                      bool enabled = true) {
    static int n = 0;
    return DictionaryEntry{"id" + std::to_string(++n), std::move(phrase), std::move(note), enabled, hits, ""};
}

const std::string kBuiltin(kBuiltinHotwordNote);

class HotwordListTest : public ::testing::Test {
protected:
    TempDir dir;
    DictionaryStore store{dir / "dictionary.json"};

    std::vector<std::string> ordered(std::vector<DictionaryEntry> entries) {
        EXPECT_TRUE(save_dictionary(store, entries).has_value());
        std::vector<std::string> out;
        for (auto& e : enabled_dictionary_hotwords(store)) out.push_back(e.phrase);
        return out;
    }
};

TEST_F(HotwordListTest, OrdersByGroupThenHitsThenPhraseBytes) {
    EXPECT_EQ(ordered({entry("built", 100, kBuiltin), entry("user", 0)}), (std::vector<std::string>{"user", "built"}));
    EXPECT_EQ(ordered({entry("three", 3), entry("five", 5)}), (std::vector<std::string>{"five", "three"}));
    EXPECT_EQ(ordered({entry("热玛吉"), entry("abc"), entry("Zed"), entry("ab"), entry("Abc")}),
              (std::vector<std::string>{"Abc", "Zed", "ab", "abc", "热玛吉"}));
    // A note that only resembles the built-in marker belongs to the user.
    EXPECT_EQ(ordered({entry("b", 0, kBuiltin), entry("z", 0, kBuiltin + " "), entry("a", 0, kBuiltin)}),
              (std::vector<std::string>{"z", "a", "b"}));
}

TEST_F(HotwordListTest, FiltersDisabledAndBlankButKeepsPhrasesUntrimmed) {
    auto phrases = ordered({entry("off", 9, std::nullopt, false), entry(""), entry(" \u3000 "), entry(" 水光 ")});
    EXPECT_EQ(phrases, (std::vector<std::string>{" 水光 "}));
    EXPECT_EQ(enabled_hotword_entries(store), (std::vector<HotwordEntry>{{" 水光 ", true}}));
}

TEST_F(HotwordListTest, UserEntriesThenFirstBuiltinsUpToTheCap) {
    std::vector<DictionaryEntry> entries{entry("我的词"), entry("另一个", 2)};
    auto builtin = parse_hotword_text(builtin_medical_hotwords_text());
    for (auto& phrase : builtin) entries.push_back(entry(phrase, 0, kBuiltin));
    ASSERT_TRUE(save_dictionary(store, entries).has_value());

    auto phrases = enabled_hotword_phrases(store);
    ASSERT_EQ(phrases.size(), 120u);
    EXPECT_EQ(phrases[0], "另一个");
    EXPECT_EQ(phrases[1], "我的词");
    std::sort(builtin.begin(), builtin.end());
    EXPECT_EQ(std::vector<std::string>(phrases.begin() + 2, phrases.end()),
              std::vector<std::string>(builtin.begin(), builtin.begin() + 118));
    EXPECT_EQ(enabled_hotword_entries(store).size(), 1008u);
}

TEST_F(HotwordListTest, UndecodableDictionaryGivesEmptyLists) {
    write_text(dir / "dictionary.json", "[{]");
    EXPECT_TRUE(enabled_hotword_phrases(store).empty());
    EXPECT_TRUE(enabled_hotword_entries(store).empty());
}


// The list is kept in memory for the file version it was computed from: a version the store did not see (same
// inode, size and time: the content was swapped under it) still answers the kept list, while a save through the
// store, a file replaced from outside, a change in place and a removed file are each seen at the next call.
TEST_F(HotwordListTest, TheListIsKeptUntilTheFileChanges) {
    const auto path = store.path();
    ASSERT_TRUE(save_dictionary(store, {entry("水光针")}).has_value());
    EXPECT_EQ(enabled_hotword_phrases(store), std::vector<std::string>{"水光针"});

    // Same length, same inode, the old time put back: nothing says the file changed, so nothing is read.
    const auto stamp = dictionary_file_stamp(path);
    std::string text = testsupport::read_text(path);
    const auto at = text.find("水光针");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string("水光针").size(), "热玛吉");
    {
        std::ofstream out(path, std::ios::binary | std::ios::in);
        out << text;
    }
    const timespec times[2] = {{stamp.mtime_ns / 1'000'000'000, stamp.mtime_ns % 1'000'000'000},
                               {stamp.mtime_ns / 1'000'000'000, stamp.mtime_ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(dictionary_file_stamp(path), stamp);
    EXPECT_EQ(enabled_hotword_phrases(store), std::vector<std::string>{"水光针"});

    // The time moves: the change is read.
    const timespec later[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    EXPECT_EQ(enabled_hotword_phrases(store), std::vector<std::string>{"热玛吉"});

    // A save through the store (adding a word).
    ASSERT_TRUE(add_vocab(store, "超声刀", std::nullopt).has_value());
    EXPECT_EQ(enabled_hotword_phrases(store), (std::vector<std::string>{"热玛吉", "超声刀"}));

    // Replaced from outside (another file renamed over it).
    write_text(dir / "other.json", R"([{"id":"x","phrase":"光子嫩肤","enabled":true,"hits":0,"createdAt":""}])");
    std::filesystem::rename(dir / "other.json", path);
    EXPECT_EQ(enabled_hotword_phrases(store), std::vector<std::string>{"光子嫩肤"});

    std::filesystem::remove(path);
    EXPECT_TRUE(enabled_hotword_phrases(store).empty());
}

}  // namespace
}  // namespace qm::vocab
