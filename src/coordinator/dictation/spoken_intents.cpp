// Placeholder until the text steps land.
#include "coordinator/dictation/dictation.hpp"

namespace qm::coord {

std::string clean_up_final_text(std::string text, bool, const std::optional<std::string>&, prefs::ChineseScriptPreference,
                                const std::vector<polish::CorrectionRule>&, bool) {
    return text;
}
std::string normalize_intent_text(std::string_view text) { return std::string(text); }
bool action_keyword_matches(const ActionKeywords&, std::string_view, std::string_view) { return false; }
std::string extract_intent_body(std::string_view text, const std::vector<std::string>&, std::optional<std::string_view>) {
    return std::string(text);
}
std::optional<std::string> detect_memo_intent(std::string_view, const ActionKeywords&) { return std::nullopt; }
std::optional<ReminderIntent> parse_reminder_date(std::string_view, const ActionKeywords&, std::chrono::year_month_day) {
    return std::nullopt;
}
std::optional<std::uint32_t> parse_chinese_number(std::string_view) { return std::nullopt; }
bool detect_face_advice_intent(std::string_view) { return false; }
AiTaskKind detect_help_reply_intent(std::string_view) { return AiTaskKind::None; }
AiTaskKind classify_generation_intent(std::string_view, const ActionKeywords&) { return AiTaskKind::None; }
std::string ai_task_kind_labels(AiTaskKind, bool) { return {}; }
std::optional<std::string> task_type_label(AiTaskKind, bool) { return std::nullopt; }
std::vector<polish::PriorTurn> build_polish_context(std::vector<history::DictationSession>, std::string_view, bool) {
    return {};
}
std::string truncate_context_text(std::string text) { return text; }

}  // namespace qm::coord
