#pragma once
// The inputs of one polish, as its callers (the dictation pipeline, the repolish operation) supply them.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "persistence/preferences/enums.hpp"

namespace qm::polish {

// One earlier dictation, used as context: its raw transcript and the text produced for it.
struct PriorTurn {
    std::string raw_transcript;
    std::string output;
    bool operator==(const PriorTurn&) const = default;
};

struct PolishRequest {
    std::optional<std::string> front_app;
    std::string raw_transcript;
    std::vector<std::string> hotwords;  // at most 120
    // The style pack's prompt, extended by the caller with the reply-settings block.
    std::string pack_prompt;
    std::vector<std::string> working_languages;
    std::vector<PriorTurn> prior_turns;  // newest first
    prefs::OutputLanguagePreference output_language = prefs::OutputLanguagePreference::Auto;
    prefs::PolishMode mode = prefs::PolishMode::Light;
    prefs::ChineseScriptPreference chinese_script = prefs::ChineseScriptPreference::Auto;
    bool thinking = false;
    // Ends the polish's requests and waits (the dictation's cancel): the request's connection is closed.
    std::stop_token cancel{};
};

}  // namespace qm::polish
