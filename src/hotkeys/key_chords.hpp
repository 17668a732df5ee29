#pragma once
// The key-chord vocabulary of the hotkeys: which chords are single-key triggers and which virtual key each
// watches, how a chord becomes a registered combination, the refusals, labels and the write-back of a dictation
// chord into the preferences. Pure functions; the token normalisation lives with the preferences record.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/preferences/bindings.hpp"
#include "persistence/preferences/preferences.hpp"
#include "platform/keyboard_input.hpp"

namespace qm::hotkeys {

using prefs::binding_trigger_key;
using prefs::bindings_equivalent;
using prefs::ComboBinding;
using prefs::HotkeyTrigger;
using prefs::ShortcutBinding;

// The text of a refused chord without a main key.
inline constexpr std::string_view kNoMainKey = "(空)";

// A key of a chord as the user reads it, by its Chinese name: "插入键（Insert）", "右 Ctrl 键", "上方向键",
// "F13 键", "“；”键".
std::string key_display_name(std::string_view token);

// The failure of turning a chord into a combination or of registering it.
struct ComboHotkeyError {
    enum class Kind { UnsupportedModifier, UnsupportedKey, RegisterFailed, ManagerInitFailed };
    Kind kind;
    std::string text;  // the refused modifier or key as the chord names it, or the system's reason
    // A refused key or modifier in a sentence that names it in Chinese ("不能用插入键（Insert）作快捷键，请换一个
    // 键。"); "注册全局快捷键失败: ...", "初始化全局快捷键管理器失败: ..."
    std::string display() const;
    bool operator==(const ComboHotkeyError&) const = default;
};

// A key named by a primary token: its key code name ("KeyA", "Digit1", "Slash", "F12", ...) and virtual key.
struct HotkeyKey {
    std::string_view code;
    std::uint32_t vk = 0;
    bool operator==(const HotkeyKey&) const = default;
};

std::optional<std::uint32_t> trigger_virtual_key(HotkeyTrigger trigger);
std::expected<HotkeyKey, ComboHotkeyError> parse_hotkey_key(std::string_view primary);
std::expected<platform::KeyCombination, ComboHotkeyError> binding_to_combination(const ShortcutBinding& chord);
// Whether a chord can be delivered at all: by the hook, as a side-aware combination or as a registered one.
std::expected<void, ComboHotkeyError> check_binding_supported(const ShortcutBinding& chord);
// No modifiers and the primary, exactly as written, is "shift" in any letter case.
bool is_bare_shift(const ShortcutBinding& chord);
bool any_side_specific_modifier(const ShortcutBinding& chord);
std::string format_binding_label(const ShortcutBinding& chord);
// Keeps hotkey.trigger and customComboHotkey in step with dictationHotkey.
void apply_dictation_binding_to_prefs(prefs::Preferences& p);

inline ShortcutBinding as_shortcut(const ComboBinding& c) { return {c.primary, c.modifiers}; }
inline ComboBinding as_combo(const ShortcutBinding& s) { return {s.primary, s.modifiers}; }

}  // namespace qm::hotkeys
