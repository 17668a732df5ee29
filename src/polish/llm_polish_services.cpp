#include "polish/llm_polish_services.hpp"

#include "polish/prompts.hpp"

namespace qm::polish {

std::string LlmPolishServices::build_reply_settings_block(const prefs::Preferences& prefs,
                                                          std::string_view pack_prompt) {
    return polish::build_reply_settings_block(prefs, pack_prompt);
}

std::expected<std::string, std::string> LlmPolishServices::polish_with_style_pack(const PolishRequest& request) {
    return polish::polish_with_style_pack(request, context_);
}

}  // namespace qm::polish
