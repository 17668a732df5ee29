#pragma once
// The built-in system prompt of each polish mode, and the rule that appends the user's own per-mode additions.
// The prompt blocks are exposed so that the polish prompt builder can compose the same texts.
#include <string>
#include <string_view>

#include "persistence/preferences/bindings.hpp"

namespace qm::prefs {

namespace prompt_blocks {
// Where the hot-word block goes, in the raw prompt and in the light text.
inline constexpr std::string_view kHotwordsPlaceholder = "{{HOTWORDS}}";
// Heading that introduces the user's own additions inside a prompt.
inline constexpr std::string_view kCustomMarker = "\n\n# 用户自定义附加要求\n";

extern const std::string_view kRole;           // "# 角色": the voice-input tidier
extern const std::string_view kRawTask;        // "# 任务（原文）" with one example
extern const std::string_view kGeneralRules;   // "# 通用规则": six numbered rules
extern const std::string_view kOutputRules;    // "# 输出" and "# 反 AI 自述式表达（强约束）"
extern const std::string_view kLight;          // the whole light-mode prompt
extern const std::string_view kGeneration;     // "\n\n# 当前模式：帮我生成" ... (structured = light + this)
extern const std::string_view kDoctorAssistant;  // "\n\n# 当前回复风格：专业医生助理" (formal = light + this)
}  // namespace prompt_blocks

// The four built-in prompts, built afresh on every call.
StyleSystemPrompts default_style_system_prompts();

// For each mode: when the trimmed addition is not empty and the prompt does not yet hold the marker, the prompt
// becomes the prompt without trailing white space, the marker and the trimmed addition. Idempotent.
StyleSystemPrompts append_custom_style_prompts(StyleSystemPrompts prompts, const CustomStylePrompts& additions);

}  // namespace qm::prefs
