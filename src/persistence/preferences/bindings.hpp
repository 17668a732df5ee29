#pragma once
// The records nested in the settings: the dictation trigger, key chords and the per-mode prompt texts.
// The readers check shape and types only; they never trim, fold case or drop repeated tokens.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/preferences/enums.hpp"

namespace qm::prefs {

// One key kept with the dictation trigger, named by its key code.
struct HotkeyKey {
    std::string code;
    bool operator==(const HotkeyKey&) const = default;
};

// The dictation trigger. The member initialisers are the values a stored object takes for a member it lacks
// (not the default of the whole `hotkey` setting, which is custom/toggle/none).
struct HotkeyBinding {
    HotkeyTrigger trigger = HotkeyTrigger::RightControl;
    HotkeyMode mode = HotkeyMode::Toggle;
    // None and an empty list are different values: they are written back as null and as [].
    std::optional<std::vector<HotkeyKey>> keys;
    bool operator==(const HotkeyBinding&) const = default;
};

// A key chord: the main key by name and the modifier tokens in order ("ctrl", "shift", "cmd", ...).
struct ShortcutBinding {
    std::string primary;
    std::vector<std::string> modifiers;
    bool operator==(const ShortcutBinding&) const = default;
};

// The user's own dictation chord; same shape as ShortcutBinding, its own name in error texts.
struct ComboBinding {
    std::string primary;
    std::vector<std::string> modifiers;
    bool operator==(const ComboBinding&) const = default;

    ShortcutBinding as_shortcut() const { return {primary, modifiers}; }
    static ComboBinding from_shortcut(const ShortcutBinding& b) { return {b.primary, b.modifiers}; }
};

// One text per polish mode.
struct ModeTexts {
    std::string raw;
    std::string light;
    std::string structured;
    std::string formal;
    bool operator==(const ModeTexts&) const = default;

    std::string& operator[](PolishMode mode);
    const std::string& operator[](PolishMode mode) const;
};

// The system prompt of each polish mode.
struct StyleSystemPrompts : ModeTexts {
    bool operator==(const StyleSystemPrompts&) const = default;
};
// The user's extra requirements of each polish mode.
struct CustomStylePrompts : ModeTexts {
    bool operator==(const CustomStylePrompts&) const = default;
};

// Record names as they appear in error texts ("struct ShortcutBinding", ...).
template <class R>
struct RecordName;
template <> struct RecordName<HotkeyBinding> { static constexpr std::string_view value = "HotkeyBinding"; };
template <> struct RecordName<HotkeyKey> { static constexpr std::string_view value = "HotkeyKey"; };
template <> struct RecordName<ShortcutBinding> { static constexpr std::string_view value = "ShortcutBinding"; };
template <> struct RecordName<ComboBinding> { static constexpr std::string_view value = "ComboBinding"; };
template <> struct RecordName<StyleSystemPrompts> { static constexpr std::string_view value = "StyleSystemPrompts"; };
template <> struct RecordName<CustomStylePrompts> { static constexpr std::string_view value = "CustomStylePrompts"; };

// ---- Chord rules the settings rely on (interpreted fully by the global hotkeys) ----

// ";" with ctrl+shift: the default question-answering hotkey.
ShortcutBinding default_qa_binding();

// The single-key trigger a chord names: no modifiers, and the primary key, trimmed, lower-cased and stripped of
// spaces, hyphens and underscores, is one of the single-key trigger names.
std::optional<HotkeyTrigger> binding_trigger_key(const ShortcutBinding& binding);

// Token normalisation of the chord vocabulary.
// Primary key: trim, drop spaces, hyphens and underscores, ASCII lower-case ("Right Ctrl" -> "rightctrl").
std::string normalize_primary_token(std::string_view token);
// Modifier: trim, ASCII lower-case; "super-left"/"super-right" become "cmd-left"/"cmd-right".
std::string normalize_key_token(std::string_view token);
// One of cmd-left, cmd-right, ctrl-left, ctrl-right, alt-left, alt-right, shift-left, shift-right (after
// normalize_key_token).
bool is_side_specific_modifier(std::string_view token);
// Trim, ASCII lower-case; "cmd" and "command" become "ctrl".
std::string normalize_generic_modifier(std::string_view token);
// The modifier families ("Alt", "Control", "Shift", "Super"; unknown tokens as they are), sorted, no duplicates.
std::set<std::string> generic_modifier_set(const std::vector<std::string>& modifiers);
// The normalize_key_token forms, sorted, no duplicates.
std::set<std::string> side_modifier_set(const std::vector<std::string>& modifiers);
// Whether two chords are the same shortcut (a trigger compares by trigger; side-specific chords by side when both
// name sides; otherwise by modifier family).
bool bindings_equivalent(const ShortcutBinding& a, const ShortcutBinding& b);

// True when the chord is the same as the paste shortcut (key names normalised as above, modifiers as a set).
bool binding_matches_paste_shortcut(const ShortcutBinding& binding, PasteShortcut paste);

}  // namespace qm::prefs
