#include "persistence/dictionary/hotword_lists.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qm::vocab
