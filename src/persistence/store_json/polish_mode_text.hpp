#pragma once
// The texts of a polish mode as the stores write them ("raw", "light", "structured", "formal") and as log lines
// print them ("Raw", ...).
#include <cstddef>
#include <string_view>

#include "persistence/preferences/enums.hpp"

namespace qm::store_json {

inline constexpr prefs::PolishMode kAllPolishModes[] = {prefs::PolishMode::Raw, prefs::PolishMode::Light,
                                                        prefs::PolishMode::Structured, prefs::PolishMode::Formal};

inline std::string_view polish_mode_text(prefs::PolishMode mode) { return prefs::to_name(mode); }

inline std::string_view polish_mode_label(prefs::PolishMode mode) {
    constexpr std::string_view labels[] = {"Raw", "Light", "Structured", "Formal"};
    return labels[static_cast<std::size_t>(mode)];
}

}  // namespace qm::store_json
