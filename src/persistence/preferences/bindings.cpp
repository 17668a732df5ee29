#include "persistence/preferences/bindings.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"

namespace qm::prefs {

std::string& ModeTexts::operator[](PolishMode mode) {
    switch (mode) {
        case PolishMode::Raw: return raw;
        case PolishMode::Light: return light;
        case PolishMode::Structured: return structured;
        case PolishMode::Formal: return formal;
    }
    return raw;
}

const std::string& ModeTexts::operator[](PolishMode mode) const {
    return const_cast<ModeTexts&>(*this)[mode];
}

ShortcutBinding default_qa_binding() { return {";", {"ctrl", "shift"}}; }

// Trim, drop spaces, hyphens and underscores, ASCII lower-case: "Right Ctrl", "right_ctrl" -> "rightctrl".
std::string normalize_primary_token(std::string_view token) {
    std::string out;
    for (char c : text::trim(token)) {
        if (c == ' ' || c == '-' || c == '_') continue;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

namespace {

struct TriggerToken {
    std::string_view token;
    HotkeyTrigger trigger;
};

constexpr TriggerToken kTriggerTokens[] = {
    {"rightalt", HotkeyTrigger::RightOption},      {"rightoption", HotkeyTrigger::RightOption},
    {"leftalt", HotkeyTrigger::LeftOption},        {"leftoption", HotkeyTrigger::LeftOption},
    {"rightctrl", HotkeyTrigger::RightControl},    {"rightcontrol", HotkeyTrigger::RightControl},
    {"leftctrl", HotkeyTrigger::LeftControl},      {"leftcontrol", HotkeyTrigger::LeftControl},
    {"rightcmd", HotkeyTrigger::RightCommand},     {"rightmeta", HotkeyTrigger::RightCommand},
    {"rightsuper", HotkeyTrigger::RightCommand},   {"rightcommand", HotkeyTrigger::RightCommand},
    {"leftcmd", HotkeyTrigger::LeftCommand},       {"leftmeta", HotkeyTrigger::LeftCommand},
    {"leftsuper", HotkeyTrigger::LeftCommand},     {"leftcommand", HotkeyTrigger::LeftCommand},
    {"leftshift", HotkeyTrigger::LeftShift},       {"shiftleft", HotkeyTrigger::LeftShift},
    {"rightshift", HotkeyTrigger::RightShift},     {"shiftright", HotkeyTrigger::RightShift},
    {"fn", HotkeyTrigger::Fn},                     {"function", HotkeyTrigger::Fn},
    {"mediaplay", HotkeyTrigger::MediaPlayPause},  {"playpause", HotkeyTrigger::MediaPlayPause},
    {"mediaplaypause", HotkeyTrigger::MediaPlayPause},
};

constexpr std::string_view kSideSpecific[] = {"cmd-left",  "cmd-right",  "ctrl-left",  "ctrl-right",
                                              "alt-left",  "alt-right",  "shift-left", "shift-right"};

}  // namespace

// Trim, ASCII lower-case; "super-left"/"super-right" become "cmd-left"/"cmd-right".
std::string normalize_key_token(std::string_view token) {
    std::string t = text::ascii_lower(text::trim(token));
    if (t == "super-left") return "cmd-left";
    if (t == "super-right") return "cmd-right";
    return t;
}

bool is_side_specific_modifier(std::string_view token) {
    std::string t = normalize_key_token(token);
    return std::ranges::find(kSideSpecific, t) != std::end(kSideSpecific);
}

std::string normalize_generic_modifier(std::string_view token) {
    std::string t = text::ascii_lower(text::trim(token));
    if (t == "cmd" || t == "command") return "ctrl";
    return t;
}

std::set<std::string> generic_modifier_set(const std::vector<std::string>& modifiers) {
    std::set<std::string> out;
    for (const auto& m : modifiers) {
        if (is_side_specific_modifier(m)) {
            std::string t = normalize_key_token(m);
            if (t.starts_with("cmd-")) out.insert("Super");
            else if (t.starts_with("ctrl-")) out.insert("Control");
            else if (t.starts_with("alt-")) out.insert("Alt");
            else out.insert("Shift");
            continue;
        }
        std::string t = normalize_generic_modifier(m);
        if (t == "ctrl" || t == "control") out.insert("Control");
        else if (t == "meta" || t == "super" || t == "win") out.insert("Super");
        else if (t == "shift") out.insert("Shift");
        else if (t == "alt" || t == "opt" || t == "option") out.insert("Alt");
        else out.insert(t);
    }
    return out;
}

std::set<std::string> side_modifier_set(const std::vector<std::string>& modifiers) {
    std::set<std::string> out;
    for (const auto& m : modifiers) out.insert(normalize_key_token(m));
    return out;
}

static bool any_side_specific(const std::vector<std::string>& modifiers) {
    return std::ranges::any_of(modifiers, [](const std::string& m) { return is_side_specific_modifier(m); });
}

bool bindings_equivalent(const ShortcutBinding& a, const ShortcutBinding& b) {
    auto ta = binding_trigger_key(a);
    auto tb = binding_trigger_key(b);
    if (ta) return tb == ta;
    if (tb) return false;
    if (normalize_primary_token(a.primary) != normalize_primary_token(b.primary)) return false;
    if (any_side_specific(a.modifiers) && any_side_specific(b.modifiers))
        return side_modifier_set(a.modifiers) == side_modifier_set(b.modifiers);
    return generic_modifier_set(a.modifiers) == generic_modifier_set(b.modifiers);
}

std::optional<HotkeyTrigger> binding_trigger_key(const ShortcutBinding& binding) {
    if (!binding.modifiers.empty()) return std::nullopt;
    std::string token = normalize_primary_token(binding.primary);
    for (const auto& t : kTriggerTokens)
        if (t.token == token) return t.trigger;
    return std::nullopt;
}

bool binding_matches_paste_shortcut(const ShortcutBinding& binding, PasteShortcut paste) {
    ShortcutBinding chord;
    switch (paste) {
        case PasteShortcut::CtrlV: chord = {"V", {"ctrl"}}; break;
        case PasteShortcut::CtrlShiftV: chord = {"V", {"ctrl", "shift"}}; break;
        case PasteShortcut::ShiftInsert: chord = {"Insert", {"shift"}}; break;
    }
    return bindings_equivalent(binding, chord);
}

}  // namespace qm::prefs
