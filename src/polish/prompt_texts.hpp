#pragma once
// The fixed texts of the polish, translation and selection-question prompts.
#include <string_view>

namespace qm::polish::prompt_texts {

extern const std::string_view kSafetyBlock;
extern const std::string_view kMultiTurnRulesBlock;
extern const std::string_view kLightModeRulesBlock;  // begins with two line feeds
extern const std::string_view kBuiltinHotwordBlock;
extern const std::string_view kHotwordListHeader;  // ends with a line feed
extern const std::string_view kHotwordListTail;    // begins with two line feeds
extern const std::string_view kSelectionQaPrompt;
extern const std::string_view kEnglishTranslationPrompt;
// The general translation prompt: head, target, middle, target, tail.
extern const std::string_view kTranslationHead;
extern const std::string_view kTranslationMiddle;
extern const std::string_view kTranslationTail;
// The polish-and-translate addition: intro, marker lines with their explanations.
extern const std::string_view kPolishTranslateIntro;
inline constexpr std::string_view kPolishedSourceMarker = "[[QUILLMATE_POLISHED_SOURCE]]";
inline constexpr std::string_view kTranslationMarker = "[[QUILLMATE_TRANSLATION]]";

}  // namespace qm::polish::prompt_texts
