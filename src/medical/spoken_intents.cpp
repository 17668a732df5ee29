// What a finished (or partial) transcript asks for besides insertion: a reminder with its due date, a memo, the
// face-advice set-up, or content for the language model to write.
#include "medical/spoken_intents.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <ctime>

#include "core/text.hpp"
#include "core/utf.hpp"

namespace qm::medical {
namespace {

bool is_dropped_punctuation(char32_t cp) {
    switch (cp) {
        case U'!': case U'"': case U'\'': case U',': case U'.': case U':': case U';': case U'?':
        case U'！': case U'，': case U'：': case U'；': case U'？':
        case U'‘': case U'’': case U'“': case U'”': case U'、': case U'。':
            return true;
        default:
            return false;
    }
}

bool contains(std::string_view key, std::string_view word) { return key.find(word) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view key, const std::array<std::string_view, N>& words) {
    for (auto word : words) {
        if (contains(key, word)) return true;
    }
    return false;
}

// The first enabled record of the action, in list order.
const MedicalActionKeyword* find_action(const ActionKeywords& records, std::string_view action) {
    for (const auto& record : records) {
        if (record.enabled && record.action == action) return &record;
    }
    return nullptr;
}

bool any_keyword_matches(const std::vector<std::string>& keywords, std::string_view key) {
    for (const auto& keyword : keywords) {
        auto keyword_key = normalize_intent_text(keyword);
        if (!keyword_key.empty() && contains(key, keyword_key)) return true;
    }
    return false;
}

// The record of the action when one of its keywords is in the text.
const MedicalActionKeyword* matching_action(const ActionKeywords& records, std::string_view action,
                                                     std::string_view text) {
    const auto* record = find_action(records, action);
    if (record == nullptr || record->keywords.empty()) return nullptr;
    return any_keyword_matches(record->keywords, normalize_intent_text(text)) ? record : nullptr;
}

bool strip_prefix(std::string& key, std::string_view word) {
    if (!key.starts_with(word)) return false;
    key.erase(0, word.size());
    return true;
}

bool strip_suffix(std::string& key, std::string_view word) {
    if (!key.ends_with(word)) return false;
    key.erase(key.size() - word.size());
    return true;
}

constexpr std::array<std::string_view, 9> kLeadWords = {"记得", "提醒我", "提醒", "帮我", "帮忙",
                                                        "请",   "我",     "要",   "一下"};

bool is_numeral_char(char32_t cp) {
    if (cp >= U'0' && cp <= U'9') return true;
    switch (cp) {
        case U'一': case U'二': case U'三': case U'四': case U'五': case U'六': case U'七': case U'八': case U'九':
        case U'十': case U'两':
            return true;
        default:
            return false;
    }
}

std::optional<std::uint32_t> chinese_digit(char32_t cp) {
    switch (cp) {
        case U'一': return 1;
        case U'二': case U'两': return 2;
        case U'三': return 3;
        case U'四': return 4;
        case U'五': return 5;
        case U'六': return 6;
        case U'七': return 7;
        case U'八': return 8;
        case U'九': return 9;
        default: return std::nullopt;
    }
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) out.push_back(utf::decode_at(text, pos));
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    for (char32_t cp : text) utf::append_utf8(out, cp);
    return out;
}

struct FoundDate {
    std::chrono::year_month_day date;
    std::string label;
};

// The first "<month>月<day>" of the key that names a real date, this year or, when that has passed, next year.
std::optional<FoundDate> find_month_day(std::string_view key, std::chrono::year_month_day today) {
    const std::u32string chars = decode(key);
    for (std::size_t at = 0; at < chars.size(); ++at) {
        if (chars[at] != U'月') continue;
        std::size_t month_begin = at;
        while (month_begin > 0 && is_numeral_char(chars[month_begin - 1])) --month_begin;
        if (month_begin == at) continue;
        std::size_t day_end = at + 1;
        while (day_end < chars.size() && is_numeral_char(chars[day_end])) ++day_end;
        if (day_end == at + 1) continue;

        auto month = parse_chinese_number(encode(std::u32string_view(chars).substr(month_begin, at - month_begin)));
        auto day = parse_chinese_number(encode(std::u32string_view(chars).substr(at + 1, day_end - at - 1)));
        if (!month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) continue;

        const std::chrono::month m{*month};
        const std::chrono::day d{*day};
        std::chrono::year_month_day date{today.year(), m, d};
        if (date.ok() && std::chrono::sys_days(date) < std::chrono::sys_days(today)) {
            date = std::chrono::year_month_day{today.year() + std::chrono::years(1), m, d};
        }
        if (!date.ok()) continue;
        return FoundDate{date, fmt::format("{}月{}日", *month, *day)};
    }
    return std::nullopt;
}

std::string format_date(std::chrono::year_month_day date) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

constexpr std::array<std::string_view, 7> kRequestLeadIns = {"帮我", "帮忙", "请帮我", "请帮忙",
                                                             "麻烦帮我", "麻烦帮忙", "你帮我"};

constexpr std::array<std::string_view, 13> kFaceWords = {"看脸",   "看看脸",   "面诊",     "分析脸",  "脸部分析",
                                                         "脸型分析", "看图",   "看图片",   "分析图片", "分析截图",
                                                         "分析海报", "分析封面", "分析素材"};
constexpr std::array<std::string_view, 11> kScriptWords = {"口播", "口播稿",     "短视频", "视频脚本", "脚本", "拍视频",
                                                           "朋友圈", "朋友圈文案", "文案",   "内容稿",   "选题"};
constexpr std::array<std::string_view, 6> kNoteWords = {"小红书", "笔记", "素人笔记", "素人种草", "种草文", "种草"};
constexpr std::array<std::string_view, 4> kDoctorWords = {"医生", "院长", "主任", "专家"};
constexpr std::array<std::string_view, 6> kHostWords = {"主理人", "讲师", "老师", "专家", "顾问", "老板"};
constexpr std::array<std::string_view, 10> kOrganizationWords = {"机构", "医院",   "院区",   "门店", "店铺",
                                                                 "我们院", "我们家", "品牌", "账号", "公司"};
constexpr std::array<std::string_view, 7> kOfferingWords = {"项目", "仪器", "材料", "产品", "课程", "服务", "套餐"};
constexpr std::array<std::string_view, 18> kQuestionWords = {
    "医学问题", "医美问题", "行业问题", "专业问题", "知识点", "禁忌",     "副作用", "恢复期", "术后",
    "术前",     "原理",     "适合",     "疼不疼",   "安全吗", "风险",     "效果",   "维持多久", "区别"};
constexpr std::array<std::string_view, 14> kCustomerWords = {"客户", "顾客",   "客人",   "用户", "回复",
                                                             "回答", "怎么回", "怎么说", "话术", "报价",
                                                             "价格", "活动价", "约",     "到院"};
constexpr std::array<std::string_view, 46> kReplyPhrases = {
    "帮我回答",     "帮我回复",     "帮我回一下",   "帮我回客户",   "帮我回顾客",   "帮我回粉丝",
    "帮我回私信",   "帮我回评论",   "帮我回她",     "帮我回他",     "帮我答复",     "帮我生成回复",
    "帮我写回复",   "帮我写一段回复", "帮忙回答",   "帮忙回复",     "帮忙回一下",   "帮客户回答",
    "帮客户回复",   "帮顾客回答",   "帮顾客回复",   "帮粉丝回复",   "帮私信回复",   "帮评论回复",
    "替我回答",     "替我回复",     "替我回一下",   "怎么回答客户", "怎么回复客户", "怎么回客户",
    "怎么回答顾客", "怎么回复顾客", "怎么回顾客",   "如何回答客户", "如何回复客户", "如何回客户",
    "回复客户",     "回答客户",     "回客户",       "回复顾客",     "回答顾客",     "回顾客",
    "给客户回复",   "给客户回答",   "给顾客回复",   "给顾客回答"};

constexpr std::array<std::string_view, 3> kFaceAdviceSetupPhrases = {"麻烦帮我生成看脸建议", "请帮我生成看脸建议",
                                                                     "帮我生成看脸建议"};

}  // namespace

std::string normalize_intent_text(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = utf::decode_at(text, pos);
        if (text::is_unicode_whitespace(cp) || is_dropped_punctuation(cp)) continue;
        if (cp >= U'A' && cp <= U'Z') cp = cp - U'A' + U'a';
        utf::append_utf8(key, cp);
    }
    return key;
}

bool action_keyword_matches(const ActionKeywords& records, std::string_view action, std::string_view text) {
    return matching_action(records, action, text) != nullptr;
}

std::string extract_intent_body(std::string_view text, const std::vector<std::string>& keywords,
                                std::optional<std::string_view> extra_word) {
    const std::string whole = normalize_intent_text(text);
    std::string key = whole;
    for (const auto& keyword : keywords) key = text::replace_all(key, normalize_intent_text(keyword), "");
    if (extra_word) key = text::replace_all(key, normalize_intent_text(*extra_word), "");

    bool changed = true;
    while (changed) {
        changed = false;
        for (auto word : kLeadWords) changed |= strip_prefix(key, word);
        changed |= strip_suffix(key, "一下");
        changed |= strip_suffix(key, "谢谢");
        changed |= strip_suffix(key, "吧");
    }
    return key.empty() ? whole : key;
}

std::optional<std::string> detect_memo_intent(std::string_view text, const ActionKeywords& records) {
    const auto* record = matching_action(records, "memo", text);
    if (record == nullptr) return std::nullopt;
    return extract_intent_body(text, record->keywords, std::nullopt);
}

std::optional<ReminderIntent> parse_reminder_date(std::string_view text, const ActionKeywords& records,
                                                  std::chrono::year_month_day today) {
    const auto* record = matching_action(records, "reminder", text);
    if (record == nullptr) return std::nullopt;

    const std::string key = normalize_intent_text(text);
    std::optional<FoundDate> found;
    if (contains(key, "今天")) {
        found = FoundDate{today, "今天"};
    } else if (contains(key, "明天")) {
        found = FoundDate{std::chrono::sys_days(today) + std::chrono::days(1), "明天"};
    } else if (contains(key, "后天")) {
        found = FoundDate{std::chrono::sys_days(today) + std::chrono::days(2), "后天"};
    } else {
        found = find_month_day(key, today);
    }

    ReminderIntent intent;
    if (found) {
        intent.body = extract_intent_body(text, record->keywords, found->label);
        intent.due_date = format_date(found->date);
        intent.due_label = std::move(found->label);
    } else {
        intent.body = extract_intent_body(text, record->keywords, std::nullopt);
    }
    return intent;
}

std::optional<std::uint32_t> parse_chinese_number(std::string_view token) {
    if (token.empty()) return std::nullopt;
    if (token.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
        return value;
    }

    const std::u32string chars = decode(token);
    if (chars == U"十") return 10;
    if (chars.front() == U'十') return 10 + chinese_digit(chars[1]).value_or(0);
    if (auto ten = chars.find(U'十'); ten != std::u32string::npos) {
        const char32_t first = chars.front();
        const std::uint32_t tens = first != U'一' && chinese_digit(first) ? 10 * *chinese_digit(first) : 10;
        if (ten + 1 == chars.size()) return tens;
        return tens + chinese_digit(chars[ten + 1]).value_or(0);
    }
    if (chars.size() == 1) return chinese_digit(chars.front());
    return std::nullopt;
}

bool detect_face_advice_intent(std::string_view text) {
    const std::string key = normalize_intent_text(text);
    for (auto phrase : kFaceAdviceSetupPhrases) {
        if (key == phrase) return true;
    }
    return false;
}

AiTaskKind detect_help_reply_intent(std::string_view text) {
    const std::string key = normalize_intent_text(text);
    if (key.empty()) return AiTaskKind::None;

    bool lead_in = false;
    for (auto word : kRequestLeadIns) lead_in |= key.starts_with(word);
    if (!lead_in) return contains_any(key, kReplyPhrases) ? AiTaskKind::CustomerReply : AiTaskKind::None;

    const bool introduction = contains(key, "介绍");
    if (contains_any(key, kFaceWords)) return AiTaskKind::FaceAdvice;
    if (contains_any(key, kScriptWords)) return AiTaskKind::VoiceoverScript;
    if (contains_any(key, kNoteWords)) return AiTaskKind::SocialNote;
    if (introduction && (contains_any(key, kDoctorWords) || contains_any(key, kHostWords))) {
        return AiTaskKind::PersonIntro;
    }
    if (introduction && contains_any(key, kOrganizationWords)) return AiTaskKind::OrganizationIntro;
    if (introduction && contains_any(key, kOfferingWords)) return AiTaskKind::OfferingIntro;
    if (contains_any(key, kQuestionWords)) return AiTaskKind::KnowledgeQa;
    if (contains_any(key, kReplyPhrases) || contains_any(key, kCustomerWords)) return AiTaskKind::CustomerReply;
    return AiTaskKind::General;
}

AiTaskKind classify_generation_intent(std::string_view text, const ActionKeywords& records) {
    if (action_keyword_matches(records, "face_advice", text)) return AiTaskKind::FaceAdvice;
    if (action_keyword_matches(records, "help_reply", text)) return AiTaskKind::CustomerReply;
    return detect_help_reply_intent(text);
}

std::string ai_task_kind_labels(AiTaskKind kind, bool new_media) {
    switch (kind) {
        case AiTaskKind::General: return "任务生成";
        case AiTaskKind::CustomerReply: return "客户回复";
        case AiTaskKind::KnowledgeQa: return new_media ? "行业/专业问答" : "医学/医美问答";
        case AiTaskKind::PersonIntro: return new_media ? "主理人/讲师介绍" : "医生介绍";
        case AiTaskKind::OrganizationIntro: return new_media ? "品牌/门店/账号介绍" : "机构介绍";
        case AiTaskKind::OfferingIntro: return new_media ? "产品/课程/服务介绍" : "项目介绍";
        case AiTaskKind::VoiceoverScript: return "口播稿";
        case AiTaskKind::SocialNote: return "小红书笔记";
        case AiTaskKind::FaceAdvice: return new_media ? "图片/素材内容建议" : "看脸建议";
        case AiTaskKind::None: break;
    }
    return "任务生成";
}

std::optional<std::string> task_type_label(AiTaskKind kind, bool new_media) {
    if (kind == AiTaskKind::None) return std::nullopt;
    return "正在生成" + ai_task_kind_labels(kind, new_media);
}

std::chrono::year_month_day local_today(const Clock& clock) {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
    std::tm tm{};
    localtime_r(&t, &tm);
    return std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900),
                                       std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                       std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
}

}  // namespace qm::medical
