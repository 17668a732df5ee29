#pragma once
// The last text step of a dictation before insertion: conversion to the preferred Chinese script, then the
// correction rules once more.
#include <optional>
#include <string>
#include <vector>

#include "persistence/preferences/enums.hpp"
#include "polish/correction_rules.hpp"

namespace qm::polish {

// Script conversion to the preference (none for a successful translation) and the correction rules once more;
// `keep_as_is` returns the text unchanged. A conversion that cannot run leaves the script as it is (logged).
std::string clean_up_final_text(std::string text, bool translation_active,
                                const std::optional<std::string>& step_failure,
                                prefs::ChineseScriptPreference script, const std::vector<CorrectionRule>& rules,
                                bool keep_as_is);

}  // namespace qm::polish
