#pragma once
// What a dictated sentence asks of the medical workspace besides insertion, found with the user's voice action
// keywords and the built-in phrases: a reminder with its due date, a memo, the face-advice set-up, or content for
// a language model to write (and which kind of content).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "medical/action_keywords.hpp"

namespace qm::medical {

struct ReminderIntent {
    std::string body;
    std::optional<std::string> due_date;   // "%Y-%m-%d"
    std::optional<std::string> due_label;  // "今天", "明天", "后天" or "6月7日"
    bool operator==(const ReminderIntent&) const = default;
};

// The kind of content a spoken generation request asks for; 255 is no request.
enum class AiTaskKind : std::uint8_t {
    General = 0,
    CustomerReply = 1,
    KnowledgeQa = 2,
    PersonIntro = 3,
    OrganizationIntro = 4,
    OfferingIntro = 5,
    VoiceoverScript = 6,
    SocialNote = 7,
    FaceAdvice = 8,
    None = 255,
};

using ActionKeywords = std::vector<MedicalActionKeyword>;

// The text without blanks and the dropped punctuation, ASCII letters in lower case: what keywords are matched in.
std::string normalize_intent_text(std::string_view text);
// True when an enabled record of the action has a keyword in the text.
bool action_keyword_matches(const ActionKeywords& records, std::string_view action, std::string_view text);
// The normalised text without the keywords (and `extra_word`), lead words ("提醒我", "帮我", ...) and trailing
// "一下", "谢谢", "吧"; the whole normalised text when nothing is left.
std::string extract_intent_body(std::string_view text, const std::vector<std::string>& keywords,
                                std::optional<std::string_view> extra_word);
std::optional<std::string> detect_memo_intent(std::string_view text, const ActionKeywords& records);
// The local calendar day of the clock's now: what `parse_reminder_date` counts relative dates from.
std::chrono::year_month_day local_today(const Clock& clock);
// `today` is the local calendar day the relative dates count from.
std::optional<ReminderIntent> parse_reminder_date(std::string_view text, const ActionKeywords& records,
                                                  std::chrono::year_month_day today);
std::optional<std::uint32_t> parse_chinese_number(std::string_view token);
// The sentence is only the request to set up face advice ("帮我生成看脸建议").
bool detect_face_advice_intent(std::string_view text);
AiTaskKind detect_help_reply_intent(std::string_view text);
// The user's "face_advice" and "help_reply" keywords first, then the built-in phrases.
AiTaskKind classify_generation_intent(std::string_view text, const ActionKeywords& records);
std::string ai_task_kind_labels(AiTaskKind kind, bool new_media);
// "正在生成<label>"; none for no request.
std::optional<std::string> task_type_label(AiTaskKind kind, bool new_media);

}  // namespace qm::medical
