#include <gtest/gtest.h>

#include "polish/polish_context.hpp"

namespace qm::polish {
namespace {

using history::DictationSession;

const std::string kMarker = "…[上下文已截断]";

DictationSession entry(std::string raw, std::string final_text, std::optional<std::string> pack = "pack-a") {
    DictationSession s;
    s.id = raw;
    s.raw_transcript = std::move(raw);
    s.final_text = std::move(final_text);
    s.style_pack_id = std::move(pack);
    return s;
}

DictationSession translated(std::string raw, std::string final_text, std::optional<std::string> source) {
    auto s = entry(std::move(raw), std::move(final_text));
    s.translation_active = true;
    s.polish_source = std::move(source);
    return s;
}

DictationSession failed(std::string raw, std::string final_text, std::string code) {
    auto s = entry(std::move(raw), std::move(final_text));
    s.error_code = std::move(code);
    return s;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(PolishContext, PicksUpToTwoEarlierDictationsOfTheSameStylePack) {
    struct Case {
        const char* name;
        std::vector<DictationSession> history;  // newest first
        bool current_translated;
        std::vector<PriorTurn> expected;        // newest first
    };
    const std::vector<Case> cases = {
        {"empty history", {}, false, {}},
        {"one record", {entry("第一句", "第一句。")}, false, {{"第一句", "第一句。"}}},
        {"three records give the two newest",
         {entry("三", "三。"), entry("二", "二。"), entry("一", "一。")},
         false,
         {{"三", "三。"}, {"二", "二。"}}},
        {"error code skipped even with a good final text",
         {failed("坏", "坏的结果", "polishFailed"), entry("好", "好的结果")},
         false,
         {{"好", "好的结果"}}},
        {"blank final text skipped", {entry("空", " \u3000\n"), entry("有", "有内容")}, false, {{"有", "有内容"}}},
        {"other pack and no pack skipped, the next older one used",
         {entry("乙", "乙包", "pack-b"), entry("无", "无包", std::nullopt), entry("甲", "甲包"), entry("丁", "丁包")},
         false,
         {{"甲", "甲包"}, {"丁", "丁包"}}},
        {"pack ids compare case-sensitively", {entry("大写", "大写包", "Pack-A")}, false, {}},
        {"nothing qualifies",
         {failed("a", "A", "emptyTranscript"), entry("b", "", "pack-a"), entry("c", "C", "pack-c")},
         false,
         {}},
        {"earlier translation, current not: its polished source",
         {translated("你好", "Hello.", "你好。")},
         false,
         {{"你好", "你好。"}}},
        {"earlier translation without a source gives no turn",
         {translated("你好", "Hello.", std::nullopt), translated("再见", "Bye.", " \t"), entry("谢谢", "谢谢。")},
         false,
         {{"谢谢", "谢谢。"}}},
        {"current translated: the earlier translation's final text",
         {translated("你好", "Hello.", "你好。"), entry("谢谢", "谢谢。")},
         true,
         {{"你好", "Hello."}, {"谢谢", "谢谢。"}}},
        {"texts as stored, untrimmed; an empty raw transcript still counts",
         {entry("", "  只有结果  "), entry(" 原话 ", "结果")},
         false,
         {{"", "  只有结果  "}, {" 原话 ", "结果"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_polish_context(c.history, "pack-a", c.current_translated), c.expected);
    }
}

TEST(PolishContext, LongTextsAreCutAtTwelveHundredCharacters) {
    const std::string exactly = repeat("a", 1200);
    const std::string one_more = repeat("a", 1201);
    const std::string chinese = repeat("字", 1200);  // 3600 bytes
    const std::string chinese_long = repeat("字", 1300);

    EXPECT_EQ(truncate_context_text(exactly), exactly);
    EXPECT_EQ(truncate_context_text(one_more), repeat("a", 1200) + kMarker);
    EXPECT_EQ(truncate_context_text(chinese), chinese);
    EXPECT_EQ(truncate_context_text(chinese_long), repeat("字", 1200) + kMarker);
    EXPECT_EQ(truncate_context_text(""), "");

    // Both sides of a turn are cut.
    auto turns = build_polish_context({entry(chinese_long, one_more)}, "pack-a", false);
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].raw_transcript, repeat("字", 1200) + kMarker);
    EXPECT_EQ(turns[0].output, repeat("a", 1200) + kMarker);
}

}  // namespace
}  // namespace qm::polish
