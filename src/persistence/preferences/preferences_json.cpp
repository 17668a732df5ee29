#include "persistence/preferences/preferences_json.hpp"

#include <type_traits>

namespace qm::json {

using namespace qm::prefs;

namespace {
template <class R>
Result<R> finish(Status ok, R record) {
    if (!ok) return fail(std::move(ok.error()));
    return record;
}

// The two chord records share one shape; only the name in error texts differs.
template <class Chord>
Result<Chord> read_chord(Reader& r, std::string_view name) {
    Chord c;
    auto ok = StructReader(name).field("primary", c.primary).field("modifiers", c.modifiers).read(r);
    return finish(std::move(ok), std::move(c));
}

template <class Prompts>
Result<Prompts> read_prompts(Reader& r, std::string_view name, Prompts preset) {
    auto ok = StructReader(name)
                  .field("raw", preset.raw)
                  .field("light", preset.light)
                  .field("structured", preset.structured)
                  .field("formal", preset.formal)
                  .all_or_default()
                  .read(r);
    return finish(std::move(ok), std::move(preset));
}

template <class Chord>
void write_chord(Writer& w, const Chord& c) {
    w.begin_object().field("primary", c.primary).field("modifiers", c.modifiers).end_object();
}

void write_prompts(Writer& w, const ModeTexts& p) {
    w.begin_object()
        .field("raw", p.raw)
        .field("light", p.light)
        .field("structured", p.structured)
        .field("formal", p.formal)
        .end_object();
}
}  // namespace

Result<HotkeyKey> Decode<HotkeyKey>::read(Reader& r) {
    HotkeyKey k;
    auto ok = StructReader("HotkeyKey").field("code", k.code).read(r);
    return finish(std::move(ok), std::move(k));
}

Result<HotkeyBinding> Decode<HotkeyBinding>::read(Reader& r) {
    HotkeyBinding b;  // a member that is not given keeps the member default
    auto ok = StructReader("HotkeyBinding")
                  .field("trigger", b.trigger)
                  .field("mode", b.mode)
                  .field("keys", b.keys)
                  .all_or_default()
                  .read(r);
    return finish(std::move(ok), std::move(b));
}

Result<ShortcutBinding> Decode<ShortcutBinding>::read(Reader& r) {
    return read_chord<ShortcutBinding>(r, "ShortcutBinding");
}
Result<ComboBinding> Decode<ComboBinding>::read(Reader& r) { return read_chord<ComboBinding>(r, "ComboBinding"); }

Result<StyleSystemPrompts> Decode<StyleSystemPrompts>::read(Reader& r) {
    return read_prompts(r, "StyleSystemPrompts", default_style_system_prompts());
}
Result<CustomStylePrompts> Decode<CustomStylePrompts>::read(Reader& r) {
    return read_prompts(r, "CustomStylePrompts", CustomStylePrompts{});
}

void Encode<HotkeyKey>::write(Writer& w, const HotkeyKey& v) { w.begin_object().field("code", v.code).end_object(); }
void Encode<HotkeyBinding>::write(Writer& w, const HotkeyBinding& v) {
    w.begin_object().field("trigger", v.trigger).field("mode", v.mode).field("keys", v.keys).end_object();
}
void Encode<ShortcutBinding>::write(Writer& w, const ShortcutBinding& v) { write_chord(w, v); }
void Encode<ComboBinding>::write(Writer& w, const ComboBinding& v) { write_chord(w, v); }
void Encode<StyleSystemPrompts>::write(Writer& w, const StyleSystemPrompts& v) { write_prompts(w, v); }
void Encode<CustomStylePrompts>::write(Writer& w, const CustomStylePrompts& v) { write_prompts(w, v); }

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
