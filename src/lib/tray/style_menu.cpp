#include "lib/tray/style_menu.hpp"

namespace qm::shell {

namespace {
struct Row {
    const char* id;
    const char* label;
    prefs::PolishMode mode;
};
constexpr Row kRows[] = {
    {"style-raw", "原文", prefs::PolishMode::Raw},
    {"style-light", "轻度润色", prefs::PolishMode::Light},
    {"style-structured", "清晰结构", prefs::PolishMode::Structured},
    {"style-formal", "正式表达", prefs::PolishMode::Formal},
};
}  // namespace

std::array<StyleMenuEntry, 4> builtin_style_menu_entries(prefs::PolishMode current) {
    std::array<StyleMenuEntry, 4> out;
    for (std::size_t i = 0; i < 4; ++i) out[i] = {kRows[i].id, kRows[i].label, kRows[i].mode == current, kRows[i].mode};
    return out;
}

std::optional<prefs::PolishMode> style_mode_for_menu_id(std::string_view id) {
    for (const auto& row : kRows) {
        if (id == row.id) return row.mode;
    }
    return std::nullopt;
}

}  // namespace qm::shell
