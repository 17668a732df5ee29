#pragma once
// The output-style entries of the tray menu: the four built-in styles, exactly one checked.
#include <array>
#include <string>

#include "persistence/preferences/enums.hpp"

namespace qm::shell {

struct StyleMenuEntry {
    std::string id;
    std::string label;
    bool checked = false;
    prefs::PolishMode mode = prefs::PolishMode::Light;
};

// "style-raw" 原文, "style-light" 轻度润色, "style-structured" 清晰结构, "style-formal" 正式表达, in this order;
// checked is the entry whose mode equals `current`.
std::array<StyleMenuEntry, 4> builtin_style_menu_entries(prefs::PolishMode current);

// The polish mode of a "style-..." menu id, if it is one.
std::optional<prefs::PolishMode> style_mode_for_menu_id(std::string_view id);

}  // namespace qm::shell
