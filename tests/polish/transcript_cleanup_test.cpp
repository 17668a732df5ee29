#include <gtest/gtest.h>

#include <thread>

#include "logging/logger.hpp"
#include "polish/script_conversion.hpp"
#include "polish/transcript_cleanup.hpp"

namespace qm::polish {
namespace {

using prefs::ChineseScriptPreference;

CorrectionRule rule(std::string pattern, std::string replacement, bool enabled = true) {
    return CorrectionRule{"rule-" + pattern, std::move(pattern), std::move(replacement), enabled, ""};
}

struct CleanupCase {
    const char* name;
    std::string text;
    bool translation_active;
    std::optional<std::string> step_failure;
    ChineseScriptPreference script;
    std::vector<CorrectionRule> rules;
    bool keep_as_is;
    std::string expected;
};

TEST(TranscriptCleanup, ConvertsScriptAndAppliesRulesAsTheSessionAsks) {
    const std::vector<CleanupCase> cases = {
        {"simplified", "語音輸入", false, std::nullopt, ChineseScriptPreference::Simplified, {}, false, "语音输入"},
        {"traditional", "语音输入", false, std::nullopt, ChineseScriptPreference::Traditional, {}, false, "語音輸入"},
        {"auto leaves mixed scripts", "語音输入 和 语音輸入", false, std::nullopt, ChineseScriptPreference::Auto, {},
         false, "語音输入 和 语音輸入"},
        {"keep as is", "語音輸入很好", false, std::nullopt, ChineseScriptPreference::Simplified,
         {rule("很好", "不错")}, true, "語音輸入很好"},
        {"translation: rules only", "語音 hello world", true, std::nullopt, ChineseScriptPreference::Simplified,
         {rule("hello", "hi")}, false, "語音 hi world"},
        {"failed translation is converted", "語音輸入", true, std::string("翻译超时"),
         ChineseScriptPreference::Simplified, {}, false, "语音输入"},
        {"translation off with a polish failure", "语音输入", false, std::string("润色失败"),
         ChineseScriptPreference::Traditional, {}, false, "語音輸入"},
        // The rules see the converted text: the pattern is written in simplified script.
        {"rules after conversion", "語音輸入法", false, std::nullopt, ChineseScriptPreference::Simplified,
         {rule("语音输入", "听写")}, false, "听写法"},
        {"disabled rule skipped", "青禾输入", false, std::nullopt, ChineseScriptPreference::Auto,
         {rule("青禾", "青河", false)}, false, "青禾输入"},
        {"number rule", "第三十五号床", false, std::nullopt, ChineseScriptPreference::Auto,
         {rule("第{num}号床", "{num}床")}, false, "三十五床"},
        {"empty text", "", false, std::nullopt, ChineseScriptPreference::Traditional, {rule("空", "满")}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_up_final_text(c.text, c.translation_active, c.step_failure, c.script, c.rules, c.keep_as_is),
                  c.expected);
    }
}

TEST(TranscriptCleanup, KeepAsIsWritesNoLogLine) {
    log::Capture capture;
    std::string text = "語音輸入很好";
    EXPECT_EQ(clean_up_final_text(text, false, std::nullopt, ChineseScriptPreference::Simplified,
                                  {rule("很好", "不错")}, true),
              text);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(TranscriptCleanup, ReportsRuleChangesInCharacters) {
    log::Capture capture;
    // Twelve characters; the rule drops one.
    auto out = clean_up_final_text("明天下午三点回访王女士吧", false, std::nullopt, ChineseScriptPreference::Auto,
                                   {rule("吧", "")}, false);
    EXPECT_EQ(out, "明天下午三点回访王女士");
    EXPECT_TRUE(capture.contains("[coord] correction rules adjusted final text (12 → 11 chars)"));
}

TEST(TranscriptCleanup, RulesThatChangeNothingAreNotReported) {
    log::Capture capture;
    auto out = clean_up_final_text("明天回访", false, std::nullopt, ChineseScriptPreference::Auto,
                                   {rule("后天", "大后天")}, false);
    EXPECT_EQ(out, "明天回访");
    EXPECT_FALSE(capture.contains("correction rules adjusted"));
}

TEST(ScriptConverter, KeepsOneConverterPerConfiguration) {
    auto first = script_converter("t2s.json");
    auto second = script_converter("t2s.json");
    auto other = script_converter("s2t.json");
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_EQ(first->get(), second->get());
    EXPECT_NE(first->get(), other->get());
}

TEST(ScriptConverter, AMissingConfigurationIsAnErrorWithTheLibraryText) {
    auto converter = script_converter("no-such-conversion.json");
    ASSERT_FALSE(converter.has_value());
    EXPECT_NE(converter.error().find("no-such-conversion.json"), std::string::npos) << converter.error();
}

TEST(ScriptConverter, ConvertsFromSeveralThreadsAtOnce) {
    auto converter = script_converter("s2t.json");
    ASSERT_TRUE(converter.has_value()) << converter.error();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if ((*converter)->convert("语音输入") != std::optional<std::string>("語音輸入")) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qm::polish
