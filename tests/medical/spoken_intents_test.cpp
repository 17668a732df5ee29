#include <gtest/gtest.h>

#include <variant>

#include "medical/spoken_intents.hpp"

namespace qm::medical {
namespace {

using namespace std::chrono;

// What the end pipeline does with a dictated sentence, in its order: reminder, memo, face-advice set-up, generation.
struct Memo {
    std::string body;
    bool operator==(const Memo&) const = default;
};
struct FaceSetup {
    bool operator==(const FaceSetup&) const = default;
};
struct Generate {
    AiTaskKind kind;
    bool operator==(const Generate&) const = default;
};
struct Insert {
    bool operator==(const Insert&) const = default;
};
using Intent = std::variant<ReminderIntent, Memo, FaceSetup, Generate, Insert>;

Intent route(std::string_view text, const ActionKeywords& records, year_month_day today) {
    if (auto reminder = parse_reminder_date(text, records, today)) return *reminder;
    if (auto memo = detect_memo_intent(text, records)) return Memo{*memo};
    auto kind = classify_generation_intent(text, records);
    if (kind == AiTaskKind::FaceAdvice && detect_face_advice_intent(text)) return FaceSetup{};
    if (kind != AiTaskKind::None) return Generate{kind};
    return Insert{};
}

std::string describe(const Intent& intent) {
    struct {
        std::string operator()(const ReminderIntent& r) const {
            return "reminder{" + r.body + ", " + r.due_date.value_or("-") + ", " + r.due_label.value_or("-") + "}";
        }
        std::string operator()(const Memo& m) const { return "memo{" + m.body + "}"; }
        std::string operator()(const FaceSetup&) const { return "face setup"; }
        std::string operator()(const Generate& g) const {
            return "generate{" + std::to_string(static_cast<int>(g.kind)) + "}";
        }
        std::string operator()(const Insert&) const { return "insert"; }
    } visitor;
    return std::visit(visitor, intent);
}

ReminderIntent reminder(std::string body, std::optional<std::string> date = std::nullopt,
                        std::optional<std::string> label = std::nullopt) {
    return ReminderIntent{std::move(body), std::move(date), std::move(label)};
}

MedicalActionKeyword record(std::string action, std::vector<std::string> keywords, bool enabled = true) {
    return MedicalActionKeyword{action + "-id", action, action, "", std::move(keywords), enabled};
}

// The four built-in actions with the one named switched off.
ActionKeywords builtin_without(std::string_view action) {
    auto records = medical::default_action_keywords();
    for (auto& r : records) {
        if (r.action == action) r.enabled = false;
    }
    return records;
}

constexpr year_month_day k10March2025{year(2025), month(3), day(10)};

struct IntentCase {
    std::string text;
    Intent expected;
    year_month_day today = k10March2025;
    std::optional<ActionKeywords> records = std::nullopt;  // the built-in records when absent
};

TEST(SpokenIntents, TheEndPipelineFindsTheIntentOfEachSentence) {
    const ActionKeywords second_memo_record = {record("memo", {"帮我记一下"}, false), record("memo", {"记下来"})};
    const ActionKeywords custom_face = {record("face_advice", {"出个方案"}), record("help_reply", {"回一下王姐"})};
    const ActionKeywords empty_face = {record("face_advice", {})};
    const ActionKeywords english_memo = {record("memo", {"Take Note"})};

    const std::vector<IntentCase> cases = {
        // Memos.
        {"帮我记一下：客户怕疼。", Memo{"客户怕疼"}},
        {"帮我记录客户下周三到院", Memo{"客户下周三到院"}},
        {"备忘一下，王姐对玻尿酸过敏，谢谢", Memo{"王姐对玻尿酸过敏"}},
        {"take note: Buy Milk", Memo{"buymilk"}, k10March2025, english_memo},
        // A disabled record is skipped; a later enabled record of the same action is used.
        {"记下来客户明天到院", Memo{"客户明天到院"}, k10March2025, second_memo_record},
        {"帮我记一下客户怕疼", Generate{AiTaskKind::CustomerReply}, k10March2025, second_memo_record},

        // Reminders with relative dates.
        {"记得提醒我明天下午回访王姐吧", reminder("下午回访王姐", "2025-03-11", "明天")},
        {"提醒我今天下班前发报价", reminder("下班前发报价", "2025-03-10", "今天")},
        {"到时候提醒后天给李姐打电话", reminder("给李姐打电话", "2025-03-12", "后天")},
        {"提醒 我 明天 回访。", reminder("回访", "2025-03-11", "明天")},
        {"提醒我后天交年终总结", reminder("交年终总结", "2026-01-01", "后天"), year_month_day{year(2025), month(12), day(30)}},
        // Month and day.
        {"提醒我6月7日通知张姐", reminder("通知张姐", "2025-06-07", "6月7日")},
        {"提醒我6月7号通知张姐", reminder("6月7号通知张姐", "2025-06-07", "6月7日")},
        {"提醒我十二月三十一号交报告", reminder("十二月三十一号交报告", "2025-12-31", "12月31日")},
        {"提醒我三月五号复查", reminder("三月五号复查", "2026-03-05", "3月5日")},
        {"提醒我三月五号复查", reminder("三月五号复查", "2025-03-05", "3月5日"), year_month_day{year(2025), month(3), day(5)}},
        {"提醒我两月十号复查", reminder("两月十号复查", "2026-02-10", "2月10日")},
        {"提醒我这个月底和十月一号开会", reminder("这个月底和十月一号开会", "2025-10-01", "10月1日")},
        // No date: an impossible day, no numeral before 月, a weekday.
        {"提醒我2月30号复查", reminder("2月30号复查")},
        {"提醒我2月29号续费", reminder("2月29号续费")},
        {"提醒我2月29号续费", reminder("2月29号续费", "2024-02-29", "2月29日"), year_month_day{year(2024), month(1), day(10)}},
        {"提醒我十三月一号复查", reminder("十三月一号复查")},
        {"提醒我下个月3号续费", reminder("下个月3号续费")},
        {"提醒我下周一复查", reminder("下周一复查")},
        {"提醒我", reminder("提醒我")},
        // A reminder wins over a memo in the same sentence.
        {"帮我记录客户怕疼，提醒我明天回访", reminder("记录客户怕疼回访", "2025-03-11", "明天")},
        // The reminder switched off: the sentence is plain text.
        {"提醒我明天回访", Insert{}, k10March2025, builtin_without("reminder")},

        // Face advice set-up and face advice generation.
        {"帮我生成看脸建议。", FaceSetup{}},
        {"麻烦帮我生成看脸建议", FaceSetup{}},
        {"请帮我 生成看脸建议！", FaceSetup{}},
        {"帮我生成看脸建议吧", Generate{AiTaskKind::FaceAdvice}},
        {"帮我看脸", Generate{AiTaskKind::FaceAdvice}},
        {"帮我看脸", Generate{AiTaskKind::FaceAdvice}, k10March2025, builtin_without("face_advice")},
        {"出个方案", Generate{AiTaskKind::FaceAdvice}, k10March2025, custom_face},
        {"出个方案", Insert{}, k10March2025, empty_face},
        {"帮我分析一下这张海报", Generate{AiTaskKind::General}},
        {"帮我分析海报的配色", Generate{AiTaskKind::FaceAdvice}},

        // Help-reply and the other generation kinds.
        {"怎么回客户", Generate{AiTaskKind::CustomerReply}},
        {"回一下王姐", Generate{AiTaskKind::CustomerReply}, k10March2025, custom_face},
        {"给顾客回答一下价格", Generate{AiTaskKind::CustomerReply}},
        {"帮我回复她说周六有空", Generate{AiTaskKind::CustomerReply}},
        {"帮我想想活动价怎么说", Generate{AiTaskKind::CustomerReply}},
        {"帮我介绍一下医生", Generate{AiTaskKind::PersonIntro}},
        {"你帮我介绍一下我们的主理人", Generate{AiTaskKind::PersonIntro}},
        {"请帮我介绍一下我们的门店", Generate{AiTaskKind::OrganizationIntro}},
        {"麻烦帮忙介绍一下这个课程", Generate{AiTaskKind::OfferingIntro}},
        {"帮我讲讲热玛吉的副作用", Generate{AiTaskKind::KnowledgeQa}},
        {"帮我写个口播稿", Generate{AiTaskKind::VoiceoverScript}},
        {"帮我写一篇小红书笔记", Generate{AiTaskKind::SocialNote}},
        {"帮我写一段话", Generate{AiTaskKind::General}},
        {"帮忙看看医生的口播稿", Generate{AiTaskKind::VoiceoverScript}},

        // Plain dictation.
        {"介绍一下医生", Insert{}},
        {"今天天气不错", Insert{}},
        {"请把窗户关上", Insert{}},
        {"", Insert{}},
    };
    for (const auto& c : cases) {
        const auto records = c.records.value_or(medical::default_action_keywords());
        EXPECT_EQ(describe(route(c.text, records, c.today)), describe(c.expected)) << "sentence: " << c.text;
    }
}

TEST(SpokenIntents, ChineseNumbers) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"十", 10},        {"十二", 12},      {"二十", 20},   {"两", 2},          {"二十五", 25},
        {"07", 7},         {"十5", 10},       {"二五", {}},   {"三十", 30},       {"一十", 10},
        {"十五六", 15},    {"九", 9},         {"一", 1},      {"两十三", 23},     {"4294967295", 4294967295u},
        {"4294967296", {}}, {"", {}},         {"〇", {}},     {"三十一", 31},
    };
    for (const auto& [token, value] : cases) {
        EXPECT_EQ(parse_chinese_number(token), value) << "token: " << token;
    }
}

TEST(SpokenIntents, IntentKeysDropSpacesAndSentencePunctuationAndFoldAsciiLetters) {
    EXPECT_EQ(normalize_intent_text("Help Me"), "helpme");
    EXPECT_EQ(normalize_intent_text("help me"), "helpme");
    EXPECT_EQ(normalize_intent_text("ＡＢ"), "ＡＢ");  // full-width letters are not folded
    EXPECT_EQ(normalize_intent_text("“你好”，世界！\t好吗？\u3000是的。a\u00a0b"), "你好世界好吗是的ab");
    EXPECT_EQ(normalize_intent_text("《指南》-[一]、(二)"), "《指南》-[一](二)");
    EXPECT_EQ(normalize_intent_text("It's: ok; \"yes\"."), "itsokyes");
}

TEST(SpokenIntents, IntentBodyStripsLeadAndTrailingWords) {
    // Both lead words go in one pass; passes repeat until nothing changes.
    EXPECT_EQ(extract_intent_body("记得提醒我请帮我一下回访吧", {}, std::nullopt), "回访");
    EXPECT_EQ(extract_intent_body("帮我整理一下谢谢吧", {}, std::nullopt), "整理");
    // Every occurrence of a keyword goes.
    EXPECT_EQ(extract_intent_body("备忘一下A备忘一下B", {"备忘一下"}, std::nullopt), "ab");
    // Nothing left: the whole key.
    EXPECT_EQ(extract_intent_body("请 记得！", {}, std::nullopt), "请记得");
}

TEST(SpokenIntents, KeywordMatchingUsesTheFirstEnabledRecord) {
    const ActionKeywords records = {record("help_reply", {"回一下"}, false), record("help_reply", {}),
                                    record("help_reply", {"回一下"})};
    // The first enabled record has no keywords: no match, even though a later one would.
    EXPECT_FALSE(action_keyword_matches(records, "help_reply", "回一下"));
    EXPECT_FALSE(action_keyword_matches({record("memo", {"", "  "})}, "memo", "随便说点什么"));
    EXPECT_TRUE(action_keyword_matches({record("memo", {"记 一下"})}, "memo", "记一下，明天开会"));
    EXPECT_FALSE(action_keyword_matches({record("Memo", {"记一下"})}, "memo", "记一下"));
}

TEST(SpokenIntents, LabelsForBothIndustryPacks) {
    struct Row {
        AiTaskKind kind;
        const char* medical;
        const char* new_media;
    };
    const std::vector<Row> rows = {
        {AiTaskKind::General, "任务生成", "任务生成"},
        {AiTaskKind::CustomerReply, "客户回复", "客户回复"},
        {AiTaskKind::KnowledgeQa, "医学/医美问答", "行业/专业问答"},
        {AiTaskKind::PersonIntro, "医生介绍", "主理人/讲师介绍"},
        {AiTaskKind::OrganizationIntro, "机构介绍", "品牌/门店/账号介绍"},
        {AiTaskKind::OfferingIntro, "项目介绍", "产品/课程/服务介绍"},
        {AiTaskKind::VoiceoverScript, "口播稿", "口播稿"},
        {AiTaskKind::SocialNote, "小红书笔记", "小红书笔记"},
        {AiTaskKind::FaceAdvice, "看脸建议", "图片/素材内容建议"},
        {static_cast<AiTaskKind>(9), "任务生成", "任务生成"},
        {static_cast<AiTaskKind>(200), "任务生成", "任务生成"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.kind));
        EXPECT_EQ(ai_task_kind_labels(row.kind, false), row.medical);
        EXPECT_EQ(ai_task_kind_labels(row.kind, true), row.new_media);
    }
    EXPECT_EQ(task_type_label(AiTaskKind::SocialNote, false), "正在生成小红书笔记");
    EXPECT_EQ(task_type_label(AiTaskKind::FaceAdvice, true), "正在生成图片/素材内容建议");
    EXPECT_EQ(task_type_label(AiTaskKind::None, false), std::nullopt);
    EXPECT_EQ(task_type_label(AiTaskKind::None, true), std::nullopt);
}

}  // namespace
}  // namespace qm::medical
