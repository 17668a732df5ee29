#pragma once
// The settings record of the program (`Preferences`, file preferences.json), the form in which it is read from
// JSON (`UserPreferencesWire`), their defaults and the value rules that keep a loaded record within its limits.
// Every key is declared once, in preference_fields.hpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/preferences/bindings.hpp"
#include "persistence/preferences/default_style_prompts.hpp"
#include "persistence/preferences/enums.hpp"
#include "persistence/preferences/preference_fields.hpp"

namespace qm::prefs {

// ---- Per-key defaults (each returns a new value equal to the table's default) ----
std::string default_emoji_pool();
std::string default_local_asr_model();
std::string default_local_asr_mirror();
std::string default_remote_input_mode();
std::string default_remote_input_locale();  // the phone page's language: "zh-CN"
std::string default_sherpa_onnx_model();
std::string default_coding_agent_provider();
std::string default_foundry_asr_model();
std::string default_auto_value();  // replyAddressPreference, foundryLocalRuntimeSource
std::string default_coding_agent_permission_mode();
ShortcutBinding default_dictation_binding();  // dictationHotkey and customComboHotkey: S + ctrl
ShortcutBinding default_translation_binding();  // bare Shift
ShortcutBinding default_clipboard_reply_binding();  // Y + ctrl, shift
ShortcutBinding default_coding_agent_voice_hotkey();
ShortcutBinding default_coding_agent_panel_hotkey();
std::vector<std::string> default_ctrl_shift_modifiers();

// ---- The records ----

#define QM_PREFS_PREF_MEMBER(name, alias, PrefT, WireT, def, missing) PrefT name = def;
#define QM_PREFS_WIRE_MEMBER(name, alias, PrefT, WireT, def, missing) WireT name{};

// The settings record: 83 keys in a fixed order. Default-constructed, it holds every default.
struct Preferences {
    QM_PREFERENCES_FIELDS(QM_PREFS_PREF_MEMBER)
    bool operator==(const Preferences&) const = default;
};

// The record as read from JSON, before the store converts it: the same keys, but `dictationHotkey`,
// `translationHotkey` and `activeStylePackId` may be absent. Use default_preferences_wire() for its default.
struct UserPreferencesWire {
    QM_PREFERENCES_FIELDS(QM_PREFS_WIRE_MEMBER)
    bool operator==(const UserPreferencesWire&) const = default;
};

#undef QM_PREFS_PREF_MEMBER
#undef QM_PREFS_WIRE_MEMBER

// ---- The key table as data ----

enum class MissingKey : std::uint8_t { Default, Absent, False };

// Field indices 0..82, named after the keys (Field::windowsSendInputNewlineMode is 23).
enum class Field : std::uint8_t {
#define QM_PREFS_FIELD_ENUM(name, ...) name,
    QM_PREFERENCES_FIELDS(QM_PREFS_FIELD_ENUM)
#undef QM_PREFS_FIELD_ENUM
};

struct FieldInfo {
    std::size_t index;
    std::string_view key;
    std::string_view alias;  // empty when none
    MissingKey missing;
};

inline constexpr std::size_t kFieldCount = 0
#define QM_PREFS_COUNT(...) +1
    QM_PREFERENCES_FIELDS(QM_PREFS_COUNT)
#undef QM_PREFS_COUNT
    ;
static_assert(kFieldCount == 83);

// Every key in order, with its alias and its missing-key rule.
const std::array<FieldInfo, kFieldCount>& preference_fields();

// The field index of a JSON key (exact, case-sensitive; the two aliases map to 23 and 24), or none.
std::optional<std::size_t> preferences_field_index(std::string_view key);

// Calls fn(info, member) for every field of the record, in key order. Works on Preferences and on
// UserPreferencesWire, const or not.
template <class Record, class Fn>
void for_each_field(Record& record, Fn&& fn) {
    const auto& infos = preference_fields();
    std::size_t i = 0;
#define QM_PREFS_VISIT(name, ...) fn(infos[i++], record.name);
    QM_PREFERENCES_FIELDS(QM_PREFS_VISIT)
#undef QM_PREFS_VISIT
}

// Sets in `into` every field in which `edited` differs from `base`, and leaves the others as they are: the edit
// of a copy read earlier is carried onto the record as it is now, so that what changed there since stays.
void carry_changes(const Preferences& base, const Preferences& edited, Preferences& into);

// ---- Defaults ----

// Every default of the key table.
Preferences default_preferences();
// The defaults with `dictationHotkey` and `translationHotkey` holding no value; the readers start from it.
UserPreferencesWire default_preferences_wire();

// ---- Value rules ----

// Splits at Unicode white space, "," and "，", trims and drops empty pieces, keeps the first 24, joins with ",".
// No piece left gives the default pool.
std::string normalize_emoji_pool(std::string_view pool);
// Trimmed "你"/"ni" -> "ni", "您"/"nin" -> "nin", anything else -> "auto".
std::string normalize_reply_address_preference(std::string_view value);
// Trimmed "nuget" or "ort-nightly" stay, anything else is "auto".
std::string parse_foundry_runtime_source(std::string_view value);
// One of the languages the phone page is served in ("zh-CN", "zh-TW", "en", "ja", "ko"), anything else "zh-CN".
std::string normalize_remote_input_locale(std::string_view value);

// Applies every per-key limit and normalisation of a loaded record (emoji chance, reply length, overlay size,
// Android strategy and trigger, form of address, emoji pool, Foundry runtime source, phone page language).
void apply_value_rules(Preferences& prefs);

}  // namespace qm::prefs
