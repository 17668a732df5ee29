#include "commands/style_pack_preview.hpp"

#include <nlohmann/json.hpp>

#include "coordinator/coordinator.hpp"
#include "core/utf.hpp"
#include "persistence/dictionary/hotword_lists.hpp"
#include "polish/prompts.hpp"

namespace qm::commands {

StylePackRuntimePreview preview_style_pack_runtime(coord::Coordinator& c, const stylepacks::StylePack& pack) {
    const prefs::Preferences prefs = c.preferences_snapshot();
    std::vector<std::string> hotwords = vocab::enabled_hotword_phrases(*c.dictionary);
    // The reply-settings writer takes its own copy of the preferences.
    std::string pack_prompt = c.services().polish->build_reply_settings_block(c.preferences_snapshot(), pack.prompt);
    polish::PremiseInputs premise;
    premise.working_languages = prefs.workingLanguages;
    premise.chinese_script = prefs.chineseScriptPreference;
    premise.output_language = prefs.outputLanguagePreference;
    const polish::PromptPreviewParts single = polish::preview_prompt_parts(pack_prompt, hotwords, premise, false);
    const polish::PromptPreviewParts multi = polish::preview_prompt_parts(pack_prompt, hotwords, premise, true);

    StylePackRuntimePreview preview;
    preview.pack_id = pack.id;
    preview.pack_name = pack.name;
    preview.pack_prompt = std::move(pack_prompt);
    preview.context_premise = single.context_premise;
    preview.hotword_block = single.hotword_block;
    preview.single_turn_prompt = single.single_turn_prompt;
    preview.includes_context_premise = single.includes_context_premise;
    preview.includes_hotword_block = single.includes_hotword_block;
    preview.history_instruction = multi.history_instruction;
    preview.multi_turn_prompt = multi.single_turn_prompt;
    preview.includes_history_instruction = multi.includes_history_instruction;
    preview.working_languages = prefs.workingLanguages;
    preview.context_window_minutes = prefs.polishContextWindowMinutes;
    preview.hotwords = std::move(hotwords);
    return preview;
}

std::string serialize_runtime_preview(const StylePackRuntimePreview& p) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    auto text = [&](const char* key, const char* count_key, const std::string& value) {
        v[key] = value;
        v[count_key] = utf::count_scalars(value);
    };
    v["packId"] = p.pack_id;
    v["packName"] = p.pack_name;
    text("packPrompt", "packPromptChars", p.pack_prompt);
    text("contextPremise", "contextPremiseChars", p.context_premise);
    text("hotwordBlock", "hotwordBlockChars", p.hotword_block);
    text("historyInstruction", "historyInstructionChars", p.history_instruction);
    text("singleTurnPrompt", "singleTurnPromptChars", p.single_turn_prompt);
    text("multiTurnPrompt", "multiTurnPromptChars", p.multi_turn_prompt);
    v["workingLanguages"] = p.working_languages;
    v["hotwords"] = p.hotwords;
    v["contextWindowMinutes"] = p.context_window_minutes;
    v["includesContextPremise"] = p.includes_context_premise;
    v["includesHotwordBlock"] = p.includes_hotword_block;
    v["includesHistoryInstruction"] = p.includes_history_instruction;
    v["previewOmitsFrontApp"] = true;
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qm::commands
