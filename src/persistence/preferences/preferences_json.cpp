#include "persistence/preferences/preferences_json.hpp"

#include <type_traits>

#include "persistence/store_json/record_fields.hpp"

namespace qm::store_json {

using namespace qm::prefs;

template <>
struct RecordFields<HotkeyKey> {
    static constexpr std::string_view name = RecordName<HotkeyKey>::value;
    template <class Record, class Visit>
    static void each(Record& k, Visit&& field) {
        field("code", k.code);
    }
};

// A member that is not given keeps the member default.
template <>
struct RecordFields<HotkeyBinding> {
    static constexpr std::string_view name = RecordName<HotkeyBinding>::value;
    template <class Record, class Visit>
    static void each(Record& b, Visit&& field) {
        field(Field("trigger").or_default(), b.trigger);
        field(Field("mode").or_default(), b.mode);
        field(Field("keys").or_default(), b.keys);
    }
};

// The two chord records share one shape; only the name in error texts differs.
template <class Chord>
struct ChordFields {
    static constexpr std::string_view name = RecordName<Chord>::value;
    template <class Record, class Visit>
    static void each(Record& c, Visit&& field) {
        field("primary", c.primary);
        field("modifiers", c.modifiers);
    }
};
template <>
struct RecordFields<ShortcutBinding> : ChordFields<ShortcutBinding> {};
template <>
struct RecordFields<ComboBinding> : ChordFields<ComboBinding> {};

// One text per polish mode; a mode left out keeps its preset text.
template <class Prompts>
struct PromptFields {
    static constexpr std::string_view name = RecordName<Prompts>::value;
    template <class Record, class Visit>
    static void each(Record& p, Visit&& field) {
        field(Field("raw").or_default(), p.raw);
        field(Field("light").or_default(), p.light);
        field(Field("structured").or_default(), p.structured);
        field(Field("formal").or_default(), p.formal);
    }
};
// The system prompts start from the built-in ones, the user's own requirements from nothing.
template <>
struct RecordFields<StyleSystemPrompts> : PromptFields<StyleSystemPrompts> {
    static StyleSystemPrompts preset() { return default_style_system_prompts(); }
};
template <>
struct RecordFields<CustomStylePrompts> : PromptFields<CustomStylePrompts> {};

}  // namespace qm::store_json

namespace qm::json {

using namespace qm::prefs;

// The nested records are read and written by their field tables above.
#define QM_PREFS_RECORD_CODEC(Record)                                                                                \
    Result<Record> Decode<Record>::read(Reader& r) { return store_json::read_record<Record>(r); }                   \
    void Encode<Record>::write(Writer& w, const Record& v) { store_json::write_record(w, v); }
QM_PREFS_RECORD_CODEC(HotkeyKey)
QM_PREFS_RECORD_CODEC(HotkeyBinding)
QM_PREFS_RECORD_CODEC(ShortcutBinding)
QM_PREFS_RECORD_CODEC(ComboBinding)
QM_PREFS_RECORD_CODEC(StyleSystemPrompts)
QM_PREFS_RECORD_CODEC(CustomStylePrompts)
#undef QM_PREFS_RECORD_CODEC

}  // namespace qm::json

namespace qm::prefs {

json::Result<PolishMode> polish_mode_from_name(std::string_view name) {
    return json::enum_from_name<PolishMode>(name);
}
json::Result<HotkeyTrigger> hotkey_trigger_from_name(std::string_view name) {
    return json::enum_from_name<HotkeyTrigger>(name);
}
json::Result<PolishMode> read_polish_mode(json::Reader& r) { return json::read<PolishMode>(r); }
json::Result<std::vector<PolishMode>> read_polish_mode_list(json::Reader& r) {
    return json::read<std::vector<PolishMode>>(r);
}
json::Result<UpdateChannel> read_update_channel_from_value(const nlohmann::json& value) {
    return json::from_value<UpdateChannel>(value);
}
json::Result<ThemeMode> read_theme_mode_from_value(const nlohmann::json& value) {
    return json::from_value<ThemeMode>(value);
}

json::Result<HotkeyBinding> read_hotkey_binding(json::Reader& r) { return json::read<HotkeyBinding>(r); }
json::Result<std::optional<ShortcutBinding>> read_shortcut_binding(json::Reader& r) {
    return json::read<std::optional<ShortcutBinding>>(r);
}
json::Result<std::optional<ComboBinding>> read_combo_binding(json::Reader& r) {
    return json::read<std::optional<ComboBinding>>(r);
}
json::Result<StyleSystemPrompts> read_style_system_prompts(json::Reader& r) {
    return json::read<StyleSystemPrompts>(r);
}
json::Result<CustomStylePrompts> read_custom_style_prompts(json::Reader& r) {
    return json::read<CustomStylePrompts>(r);
}
json::Result<HotkeyBinding> read_hotkey_binding_from_value(const nlohmann::json& value) {
    return json::from_value<HotkeyBinding>(value);
}
json::Result<std::vector<HotkeyKey>> read_hotkey_keys_from_value(const nlohmann::json& value) {
    return json::from_value<std::vector<HotkeyKey>>(value);
}
json::Result<ShortcutBinding> read_shortcut_binding_from_value(const nlohmann::json& value) {
    return json::from_value<ShortcutBinding>(value);
}
json::Result<ComboBinding> read_combo_binding_from_value(const nlohmann::json& value) {
    return json::from_value<ComboBinding>(value);
}
json::Result<StyleSystemPrompts> read_style_system_prompts_from_value(const nlohmann::json& value) {
    return json::from_value<StyleSystemPrompts>(value);
}
json::Result<CustomStylePrompts> read_custom_style_prompts_from_value(const nlohmann::json& value) {
    return json::from_value<CustomStylePrompts>(value);
}

namespace {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// What a key missing from the object form takes: the wire default, except that a key of the "absent" rule holds
// no value and a key of the "false" rule is false. A position missing from the array form keeps the wire
// default.
template <class T>
std::function<void()> missing_from_object(const FieldInfo& info, T& member) {
    if (info.missing == MissingKey::Absent) {
        if constexpr (is_optional<T>::value) return [&member] { member.reset(); };
    } else if (info.missing == MissingKey::False) {
        if constexpr (std::is_same_v<T, bool>) return [&member] { member = false; };
    }
    return {};
}
}  // namespace

json::Result<UserPreferencesWire> read_user_preferences(json::Reader& r) {
    UserPreferencesWire wire = default_preferences_wire();
    json::StructReader reader("UserPreferencesWire");
    for_each_field(wire, [&](const FieldInfo& info, auto& member) {
        reader.field(info.key, member);
        if (!info.alias.empty()) reader.alias(info.alias);
        reader.or_default(missing_from_object(info, member));
    });
    auto ok = reader.read(r);
    if (!ok) return json::fail(std::move(ok.error()));
    return wire;
}

json::Result<UserPreferencesWire> read_preferences_text(std::string_view text) {
    return json::read_text(text, read_user_preferences);
}

json::Result<UserPreferencesWire> read_preferences_value(const nlohmann::json& value) {
    return json::read_value(value, read_user_preferences);
}

namespace {
void write_record(json::Writer& w, const Preferences& prefs) {
    w.begin_object();
    for_each_field(prefs, [&](const FieldInfo& info, const auto& member) { w.field(info.key, member); });
    w.end_object();
}
}  // namespace

Result<std::string> encode_preferences_pretty(const Preferences& prefs) {
    json::Writer w(json::Layout::Pretty);
    write_record(w, prefs);
    return w.take();
}

void write_preferences_json(const Preferences& prefs, std::string& out) {
    json::Writer w(json::Layout::Compact);
    write_record(w, prefs);
    out.append(w.text());
}

std::string preferences_json(const Preferences& prefs) {
    std::string out;
    write_preferences_json(prefs, out);
    return out;
}

void write_polish_mode_field(json::Writer& w, std::string_view key, PolishMode mode) { w.field(key, mode); }
void write_hotkey_trigger(json::Writer& w, HotkeyTrigger trigger) { w.value(trigger); }
void write_shortcut_binding(json::Writer& w, const ShortcutBinding& binding) { w.value(binding); }
void write_style_system_prompts(json::Writer& w, const StyleSystemPrompts& prompts) { w.value(prompts); }

}  // namespace qm::prefs
