#include "polish/correction_rules.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/clock.hpp"
#include "support/temp_dir.hpp"

namespace qm::polish {
namespace {
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

CorrectionRule rule(std::string pattern, std::string replacement, bool enabled = true) {
    return CorrectionRule{"id-" + pattern, std::move(pattern), std::move(replacement), enabled, ""};
}

struct ApplyCase {
    const char* name;
    std::vector<CorrectionRule> rules;
    std::string input;
    std::string expected;
};

// Test names carry the case name; the value printer keeps CTest's names short.
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class ApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyTest, ProducesExpectedText) {
    const auto& c = GetParam();
    EXPECT_EQ(apply_correction_rules(c.input, c.rules), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ApplyTest,
    ::testing::Values(
        ApplyCase{"literal_no_overlap", {rule("aa", "b")}, "aaa", "ba"},
        ApplyCase{"literal_no_rescan", {rule("a", "aa")}, "aXa", "aaXaa"},
        ApplyCase{"literal_case_sensitive", {rule("Fotona", "Fotona4D")}, "fotona Fotona", "fotona Fotona4D"},
        ApplyCase{"prefix_suffix", {rule("第{num}个", "No.{num}")}, "第3个和第十二个", "No.3和No.十二"},
        ApplyCase{"empty_prefix_chinese", {rule("{num}块钱", "{num}元")}, "三块钱", "三元"},
        ApplyCase{"decimal_point_not_number", {rule("{num}块钱", "{num}元")}, "3.5块钱", "3.5元"},
        ApplyCase{"fullwidth_digit_not_number", {rule("{num}块钱", "{num}元")}, "３块钱", "３块钱"},
        ApplyCase{"drops_number", {rule("第{num}次", "下次")}, "第2次来", "下次来"},
        ApplyCase{"number_twice", {rule("共{num}支", "{num}支/{num}支")}, "共2支", "2支/2支"},
        ApplyCase{"suffix_starting_with_number_never_matches", {rule("{num}十", "X")}, "三十 3十", "三十 3十"},
        ApplyCase{"prefix_retried_one_char_later", {rule("aa{num}", "<{num}>")}, "aaa5", "a<5>"},
        ApplyCase{"run_never_shortened", {rule("{num}0元", "X")}, "100元", "100元"},
        ApplyCase{"prefix_only", {rule("约{num}", "预约{num}号")}, "约12 约 约x", "预约12号 约 约x"},
        ApplyCase{"disabled_rule_skipped", {rule("a", "b", false)}, "aaa", "aaa"},
        ApplyCase{"blank_pattern_skipped", {rule(" \u3000 ", "X")}, "a b", "a b"},
        ApplyCase{"untrimmed_pattern_trimmed_when_applied", {rule("  热玛奇 ", "热玛吉")}, "做热玛奇", "做热玛吉"},
        ApplyCase{"replacement_used_untrimmed", {rule("x", " y ")}, "axb", "a y b"},
        ApplyCase{"placeholder_only_in_replacement_ignored", {rule("abc", "{num}")}, "abc", "abc"},
        ApplyCase{"two_placeholders_ignored", {rule("{num}到{num}", "x")}, "3到5", "3到5"},
        ApplyCase{"placeholder_alone_ignored", {rule("{num}", "x")}, "35", "35"},
        ApplyCase{"chain_second_sees_first_output",
                  {rule("超声泡", "超声炮"), rule("超声炮", "超声炮(HIFU)")}, "超声泡", "超声炮(HIFU)"},
        ApplyCase{"other_numerals", {rule("{num}次", "[{num}]")}, "两次 兩次 幾次 壹次 〇次", "[两] [兩] [幾] 壹次 [〇]"}),
    [](const auto& info) { return std::string(info.param.name); });

class StoreTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::filesystem::path file = dir / "correction-rules.json";
    CorrectionRuleStore store{file, clock};
};

TEST_F(StoreTest, MissingAndEmptyFilesListNothingWhileBadContentFailsWithPath) {
    ASSERT_TRUE(list_correction_rules(store).has_value());
    EXPECT_TRUE(list_correction_rules(store)->empty());
    write_text(file, "");
    EXPECT_TRUE(list_correction_rules(store)->empty());
    for (std::string bad : {"   ", "null", "{}", "[] x", "[{\"id\":\"a\",\"pattern\":\"p\"}]",
                            "[{\"id\":\"a\",\"id\":\"b\",\"pattern\":\"p\",\"replacement\":\"\"}]",
                            "[{\"id\":\"a\",\"pattern\":\"p\",\"replacement\":\"\",\"enabled\":null}]"}) {
        write_text(file, bad);
        auto listed = list_correction_rules(store);
        ASSERT_FALSE(listed.has_value()) << bad;
        EXPECT_EQ(listed.error().message(), "decode failed: " + file.string()) << bad;
        // No edit overwrites an unreadable file.
        EXPECT_FALSE(add_correction_rule(store, "x", "y").has_value());
        EXPECT_FALSE(remove_correction_rule(store, "a").has_value());
        EXPECT_EQ(read_text(file), bad);
    }
}

TEST_F(StoreTest, ToleratesMissingOptionalMembersAndDropsUnknownOnSave) {
    write_text(file, R"([{"id":"r1","pattern":"p","replacement":"q","extra":{"x":[1]}}])");
    auto rules = list_correction_rules(store);
    ASSERT_TRUE(rules.has_value());
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_TRUE((*rules)[0].enabled);
    EXPECT_EQ((*rules)[0].created_at, "");
    ASSERT_TRUE(set_correction_rule_enabled(store, "r1", true).has_value());
    EXPECT_EQ(read_text(file),
              "[\n  {\n    \"id\": \"r1\",\n    \"pattern\": \"p\",\n    \"replacement\": \"q\",\n"
              "    \"enabled\": true,\n    \"createdAt\": \"\"\n  }\n]");
}

TEST_F(StoreTest, AddTrimsValidatesAndPutsNewestFirst) {
    auto first = add_correction_rule(store, "\u3000 热玛奇 ", " 热玛吉\u00a0");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->pattern, "热玛奇");
    EXPECT_EQ(first->replacement, "热玛吉");
    EXPECT_EQ(first->id.size(), 36u);
    EXPECT_EQ(first->created_at, "2026-01-01T00:00:00+00:00");
    clock->advance(std::chrono::nanoseconds(123'456'789));
    auto second = add_correction_rule(store, "a b", "");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->pattern, "a b");
    EXPECT_EQ(second->created_at, "2026-01-01T00:00:00.123456700+00:00");

    auto listed = list_correction_rules(store);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0], *second);
    EXPECT_EQ((*listed)[1], *first);

    std::string before = read_text(file);
    struct Bad {
        const char* pattern;
        const char* replacement;
        std::string_view message;
    };
    for (const Bad& bad : {Bad{"  \u3000", "x", kPatternEmpty}, Bad{"{num}和{num}", "x", kUnsupportedSyntax},
                           Bad{" {num} ", "x", kUnsupportedSyntax}, Bad{"abc", "{num}", kUnsupportedSyntax}}) {
        auto r = add_correction_rule(store, bad.pattern, bad.replacement);
        ASSERT_FALSE(r.has_value()) << bad.pattern;
        EXPECT_EQ(r.error().message(), bad.message);
    }
    EXPECT_EQ(read_text(file), before);
}

TEST_F(StoreTest, EnableAndRemoveMatchIdsExactly) {
    write_text(file, R"([{"id":"x","pattern":"a","replacement":"b"},{"id":"x","pattern":"c","replacement":"d"},)"
                     R"({"id":"y","pattern":"e","replacement":"f","enabled":false,"createdAt":"t"}])");
    auto missing = set_correction_rule_enabled(store, "X", false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "correction rule X not found");

    ASSERT_TRUE(set_correction_rule_enabled(store, "x", false).has_value());
    auto rules = *list_correction_rules(store);
    EXPECT_FALSE(rules[0].enabled);
    EXPECT_TRUE(rules[1].enabled);

    std::string before = read_text(file);
    ASSERT_TRUE(remove_correction_rule(store, "nope").has_value());
    EXPECT_EQ(read_text(file), before);
    ASSERT_TRUE(remove_correction_rule(store, "x").has_value());
    rules = *list_correction_rules(store);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].id, "y");
    EXPECT_EQ(rules[0].created_at, "t");
}

TEST_F(StoreTest, NewestRuleAppliesFirst) {
    ASSERT_TRUE(add_correction_rule(store, "a", "b").has_value());
    ASSERT_TRUE(add_correction_rule(store, "a", "c").has_value());
    EXPECT_EQ(apply_correction_rules("a", *list_correction_rules(store)), "c");
}

TEST_F(StoreTest, ConcurrentAddsKeepEveryRule) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                ASSERT_TRUE(add_correction_rule(store, "p" + std::to_string(t * 100 + i), "r").has_value());
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(list_correction_rules(store)->size(), 40u);
}

TEST(CorrectionRuleForm, CompactCommandResult) {
    CorrectionRule r{"i", "第{num}个", "No.\"{num}\"", false, "2026-01-01T00:00:00+00:00"};
    EXPECT_EQ(serialize_correction_rule(r),
              R"({"id":"i","pattern":"第{num}个","replacement":"No.\"{num}\"","enabled":false,)"
              R"("createdAt":"2026-01-01T00:00:00+00:00"})");
    EXPECT_EQ(*CorrectionRuleStore::encode({}), "[]");
}

}  // namespace
}  // namespace qm::polish
