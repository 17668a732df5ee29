#pragma once
// Every text the program sends to a language model for its text work: the system prompt and user message of a
// polish, a translation, a combined polish-and-translate request and a question about selected text, with the
// reply-settings block, the multi-turn message list and the runtime-preview parts. All pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/preferences/enums.hpp"
#include "persistence/preferences/preferences.hpp"
#include "polish/llm_types.hpp"
#include "polish/polish_request.hpp"

namespace qm::polish {

using prefs::ChineseScriptPreference;
using prefs::OutputLanguagePreference;
using prefs::PolishMode;


struct PolishPrompts {
    std::string system;
    std::string user;
};

struct PromptPreviewParts {
    std::string context_premise;
    std::string hotword_block;
    std::string history_instruction;
    std::string single_turn_prompt;
    bool includes_context_premise = false;
    bool includes_hotword_block = false;
    bool includes_history_instruction = false;
};

// The inputs of the context premise.
struct PremiseInputs {
    std::vector<std::string> working_languages;
    ChineseScriptPreference chinese_script = ChineseScriptPreference::Auto;
    OutputLanguagePreference output_language = OutputLanguagePreference::Auto;
    std::optional<std::string> front_app;
};

inline constexpr std::size_t kMaxTranscriptChars = 16000;

PolishPrompts build_polish_prompts(std::string_view raw_transcript, PolishMode mode,
                                   const std::vector<std::string>& hotwords, std::string_view pack_prompt,
                                   const PremiseInputs& premise, bool has_prior_turns);
std::optional<std::string> build_context_premise(const PremiseInputs& premise);
std::string build_hotword_block(const std::vector<std::string>& hotwords);
// The base prompt, a blank line and the reply-settings block drawn from the preferences.
std::string build_reply_settings_block(const prefs::Preferences& prefs, std::string_view base_prompt);
std::string wrap_raw_transcript(std::string_view raw_transcript);
std::vector<ChatMessage> build_chat_messages(std::string_view system_prompt, const std::vector<PriorTurn>& prior_turns,
                                             std::string_view user_message);
std::string translation_system_prompt(std::string_view target);
// The premise is built with the output language forced to auto.
PolishPrompts build_translation_prompts(std::string_view raw_transcript, std::string_view target,
                                        const PremiseInputs& premise);
std::string polish_translate_system_prompt(std::string_view target);
std::string selection_qa_system_prompt(const PremiseInputs& premise);
bool differs_from_builtin_raw_prompt(std::string_view prompt);
PromptPreviewParts preview_prompt_parts(std::string_view pack_prompt, const std::vector<std::string>& hotwords,
                                        const PremiseInputs& premise, bool multi_turn);

// "Raw", "Light", "Structured", "Formal": the mode as log lines write it.
std::string_view polish_mode_log_name(PolishMode mode);

}  // namespace qm::polish
