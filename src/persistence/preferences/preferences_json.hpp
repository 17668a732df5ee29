#pragma once
// JSON forms of the settings record and of the records and enumerations nested in it.
//
// Writing: the file text of preferences.json (pretty, two-space indentation) and the compact page form, one
// serialisation in two layouts; every key in the fixed order, absent optional values as null.
// Reading: from JSON text (the file) and from an in-memory value (the settings command), each in the object form
// (keys, aliases accepted, unknown keys skipped) and the array form (values by position). Missing keys take the
// values of the key table; a repeated key, a null where none is allowed, a value of the wrong type or out of
// range, or an unknown enumeration name fails the whole read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/preferences/preferences.hpp"

namespace qm::json {
// The nested records: object form and array form, exact member names (see bindings.hpp).
template <> struct Decode<prefs::HotkeyKey> { static Result<prefs::HotkeyKey> read(Reader& r); };
template <> struct Decode<prefs::HotkeyBinding> { static Result<prefs::HotkeyBinding> read(Reader& r); };
template <> struct Decode<prefs::ShortcutBinding> { static Result<prefs::ShortcutBinding> read(Reader& r); };
template <> struct Decode<prefs::ComboBinding> { static Result<prefs::ComboBinding> read(Reader& r); };
template <> struct Decode<prefs::StyleSystemPrompts> { static Result<prefs::StyleSystemPrompts> read(Reader& r); };
template <> struct Decode<prefs::CustomStylePrompts> { static Result<prefs::CustomStylePrompts> read(Reader& r); };

template <> struct Encode<prefs::HotkeyKey> { static void write(Writer& w, const prefs::HotkeyKey& v); };
template <> struct Encode<prefs::HotkeyBinding> { static void write(Writer& w, const prefs::HotkeyBinding& v); };
template <> struct Encode<prefs::ShortcutBinding> { static void write(Writer& w, const prefs::ShortcutBinding& v); };
template <> struct Encode<prefs::ComboBinding> { static void write(Writer& w, const prefs::ComboBinding& v); };
template <> struct Encode<prefs::StyleSystemPrompts> {
    static void write(Writer& w, const prefs::StyleSystemPrompts& v);
};
template <> struct Encode<prefs::CustomStylePrompts> {
    static void write(Writer& w, const prefs::CustomStylePrompts& v);
};
}  // namespace qm::json

namespace qm::prefs {

// ---- Enumerations ----
// Name to value, byte for byte; else "unknown variant `x`, expected one of ..." listing the names in order.
json::Result<PolishMode> polish_mode_from_name(std::string_view name);
json::Result<HotkeyTrigger> hotkey_trigger_from_name(std::string_view name);
// Any enumeration from JSON text or an in-memory value: a string, or an object whose one member is "<name>": null.
// (json::read<E>(reader) and json::from_value<E>(value) do the same for every enumeration of the settings.)
json::Result<PolishMode> read_polish_mode(json::Reader& r);
json::Result<std::vector<PolishMode>> read_polish_mode_list(json::Reader& r);
json::Result<UpdateChannel> read_update_channel_from_value(const nlohmann::json& value);
json::Result<ThemeMode> read_theme_mode_from_value(const nlohmann::json& value);

// ---- Nested records ----
json::Result<HotkeyBinding> read_hotkey_binding(json::Reader& r);
// Optional chords: null gives none.
json::Result<std::optional<ShortcutBinding>> read_shortcut_binding(json::Reader& r);
json::Result<std::optional<ComboBinding>> read_combo_binding(json::Reader& r);
json::Result<StyleSystemPrompts> read_style_system_prompts(json::Reader& r);
json::Result<CustomStylePrompts> read_custom_style_prompts(json::Reader& r);
// Over a parsed value; null is an invalid-type error for every record (callers that accept an absent chord test
// for null themselves).
json::Result<HotkeyBinding> read_hotkey_binding_from_value(const nlohmann::json& value);
json::Result<std::vector<HotkeyKey>> read_hotkey_keys_from_value(const nlohmann::json& value);
json::Result<ShortcutBinding> read_shortcut_binding_from_value(const nlohmann::json& value);
json::Result<ComboBinding> read_combo_binding_from_value(const nlohmann::json& value);
json::Result<StyleSystemPrompts> read_style_system_prompts_from_value(const nlohmann::json& value);
json::Result<CustomStylePrompts> read_custom_style_prompts_from_value(const nlohmann::json& value);

// ---- The whole record ----
// One record value in either form (object or array), from whichever reader; for the array form the caller's
// closing of the array refuses an 84th element ("trailing characters" in text, "invalid length 84, expected
// fewer elements in array" over a value). Other values fail with "... expected struct UserPreferencesWire".
json::Result<UserPreferencesWire> read_user_preferences(json::Reader& r);
// The whole text of a preferences file: one record value, then only white space.
json::Result<UserPreferencesWire> read_preferences_text(std::string_view text);
// The `prefs` argument of the settings command: an object or an array.
json::Result<UserPreferencesWire> read_preferences_value(const nlohmann::json& value);

// ---- Writers ----
// The complete text of preferences.json (no line break after the closing brace).
Result<std::string> encode_preferences_pretty(const Preferences& prefs);
// The compact page form (reply of get_settings, payload of prefs:changed), appended to `out`.
void write_preferences_json(const Preferences& prefs, std::string& out);
std::string preferences_json(const Preferences& prefs);

// Member and value writers shared with the other stores and commands.
void write_polish_mode_field(json::Writer& w, std::string_view key, PolishMode mode);
void write_hotkey_trigger(json::Writer& w, HotkeyTrigger trigger);
void write_shortcut_binding(json::Writer& w, const ShortcutBinding& binding);
void write_style_system_prompts(json::Writer& w, const StyleSystemPrompts& prompts);

}  // namespace qm::prefs
