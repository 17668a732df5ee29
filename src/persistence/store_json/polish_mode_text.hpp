#pragma once
// The texts of a polish mode as the stores write them ("raw", "light", "structured", "formal") and as log lines
// print them ("Raw", ...), and the unknown-variant error of an enumeration read from JSON.
#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "persistence/preferences/enums.hpp"

namespace qm::store_json {

inline constexpr prefs::PolishMode kAllPolishModes[] = {prefs::PolishMode::Raw, prefs::PolishMode::Light,
                                                        prefs::PolishMode::Structured, prefs::PolishMode::Formal};
// The preferences' own names of the modes.
inline constexpr const auto& kPolishModeTexts = prefs::EnumNames<prefs::PolishMode>::names;

inline std::string_view polish_mode_text(prefs::PolishMode mode) { return prefs::to_name(mode); }

inline std::string_view polish_mode_label(prefs::PolishMode mode) {
    constexpr std::string_view labels[] = {"Raw", "Light", "Structured", "Formal"};
    return labels[static_cast<std::size_t>(mode)];
}

// Exactly one of the four texts (case-sensitive, no trimming).
inline std::optional<prefs::PolishMode> polish_mode_from_text(std::string_view text) {
    return prefs::from_name<prefs::PolishMode>(text);
}

// "unknown variant `x`, expected one of `a`, `b`, `c`" ("expected `a` or `b`" for two names).
inline std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    std::string text = fmt::format("unknown variant `{}`, expected ", name);
    if (expected.size() == 2) return text + fmt::format("`{}` or `{}`", expected[0], expected[1]);
    text += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) text += fmt::format("{}`{}`", i ? ", " : "", expected[i]);
    return text;
}

}  // namespace qm::store_json
