#include "commands/hotkey_commands.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "commands/events.hpp"
#include "commands/replies.hpp"
#include "coordinator/hotkey_status.hpp"
#include "core/error.hpp"
#include "hotkeys/hotkey_service.hpp"
#include "hotkeys/key_chords.hpp"
#include "json/writer.hpp"
#include "logging/logger.hpp"
#include "persistence/preferences/preferences_json.hpp"

namespace qm::commands {

namespace {

using hotkeys::HotkeyService;
using prefs::ShortcutBinding;

constexpr std::string_view kStateField = "coordinator";

}  // namespace

std::string_view conflict_message(HotkeyName a, HotkeyName b) {
    using H = HotkeyName;
    struct Pair {
        H x, y;
        std::string_view message;
    };
    static constexpr Pair kPairs[] = {
        {H::Qa, H::Dictation, "QA 快捷键不能和听写快捷键相同"},
        {H::Translation, H::Dictation, "翻译快捷键不能和听写快捷键相同"},
        {H::Translation, H::Qa, "翻译快捷键不能和 QA 快捷键相同"},
        {H::SwitchStyle, H::Dictation, "切换风格快捷键不能和听写快捷键相同"},
        {H::SwitchStyle, H::Qa, "切换风格快捷键不能和 QA 快捷键相同"},
        {H::SwitchStyle, H::Translation, "切换风格快捷键不能和翻译快捷键相同"},
        {H::OpenApp, H::Dictation, "打开应用快捷键不能和听写快捷键相同"},
        {H::OpenApp, H::Qa, "打开应用快捷键不能和 QA 快捷键相同"},
        {H::OpenApp, H::Translation, "打开应用快捷键不能和翻译快捷键相同"},
        {H::OpenApp, H::SwitchStyle, "打开应用快捷键不能和切换风格快捷键相同"},
        {H::AgentVoice, H::Dictation, "隐藏 Agent 快捷键不能和听写快捷键相同"},
        {H::AgentVoice, H::Qa, "隐藏 Agent 快捷键不能和 QA 快捷键相同"},
        {H::AgentVoice, H::Translation, "隐藏 Agent 快捷键不能和翻译快捷键相同"},
        {H::AgentVoice, H::SwitchStyle, "隐藏 Agent 快捷键不能和切换风格快捷键相同"},
        {H::AgentVoice, H::OpenApp, "隐藏 Agent 快捷键不能和打开应用快捷键相同"},
    };
    for (const auto& p : kPairs)
        if ((p.x == a && p.y == b) || (p.x == b && p.y == a)) return p.message;
    return {};
}

std::optional<std::string> conflict_message_if_equal(const ShortcutBinding& a, const ShortcutBinding& b,
                                                     std::string_view message) {
    if (prefs::bindings_equivalent(a, b)) return std::string(message);
    return std::nullopt;
}

std::optional<std::string> shift_only_reserved_for_translation(const ShortcutBinding& chord) {
    if (hotkeys::is_bare_shift(chord)) return std::string(kShiftOnlyReserved);
    return std::nullopt;
}

std::optional<std::string> require_combination_or_main_key(const ShortcutBinding& chord) {
    if (hotkeys::is_bare_shift(chord) || prefs::binding_trigger_key(chord)) return std::string(kRequireCombination);
    return std::nullopt;
}

namespace {

std::optional<ShortcutBinding> stored(const prefs::Preferences& p, HotkeyName name) {
    switch (name) {
        case HotkeyName::Dictation: return p.dictationHotkey;
        case HotkeyName::Translation: return p.translationHotkey;
        case HotkeyName::Qa: return p.qaHotkey;
        case HotkeyName::SwitchStyle: return p.switchStyleHotkey;
        case HotkeyName::OpenApp: return p.openAppHotkey;
        case HotkeyName::AgentVoice: return p.codingAgentVoiceHotkey;
    }
    return std::nullopt;
}

// The first stored hotkey, in `order`, that is the same shortcut as `chord`.
std::optional<std::string> first_conflict(const prefs::Preferences& p, HotkeyName self, const ShortcutBinding& chord,
                                          std::initializer_list<HotkeyName> order) {
    for (auto other : order) {
        auto b = stored(p, other);
        if (!b) continue;
        if (auto m = conflict_message_if_equal(chord, *b, conflict_message(self, other))) return m;
    }
    return std::nullopt;
}

std::optional<std::string> delivery(const ShortcutBinding& chord) {
    if (auto r = hotkeys::check_binding_supported(chord); !r) return r.error().display();
    return std::nullopt;
}

std::optional<std::string> combination_delivery(const ShortcutBinding& chord) {
    if (auto r = hotkeys::binding_to_combination(chord); !r) return r.error().display();
    return std::nullopt;
}

std::optional<std::string> side_specific_refusal(const ShortcutBinding& chord) {
    if (hotkeys::any_side_specific_modifier(chord)) return std::string(kSideSpecificRefusal);
    return std::nullopt;
}

// The `binding` argument: a shortcut as the settings store it. As std::optional<Chord>, absent or null is none.
TextResult<ShortcutBinding> chord_from_value(const nlohmann::json& v) {
    auto r = prefs::read_shortcut_binding_from_value(v);
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
}
using Chord = Decoded<&chord_from_value>;
using Service = State<HotkeyService>;
using ServicePtr = std::shared_ptr<HotkeyService>;
using OptionalBinding = std::optional<ShortcutBinding>;

using Check = std::function<std::optional<std::string>(const ShortcutBinding&)>;

std::optional<std::string> run_checks(const ShortcutBinding& chord, std::initializer_list<Check> checks) {
    for (const auto& check : checks)
        if (auto refusal = check(chord)) return refusal;
    return std::nullopt;
}

TextResult<prefs::Preferences> save(HotkeyService& service, const std::function<void(prefs::Preferences&)>& change) {
    auto saved = service.host().update_preferences(change);
    if (!saved) return std::unexpected(saved.error().message());
    return std::move(*saved);
}

// Every window is told the record the chord was stored in, as after a save of the whole settings: a second window
// and the views that keep a copy show the stored chord at once.
void announce(const Call& call, const prefs::Preferences& stored) { (void)emit_prefs_changed(call.app(), stored); }

Reply set_dictation_chord(const Call& call, HotkeyService& service, const ShortcutBinding& chord, bool combo) {
    auto p = service.host().preferences_snapshot();
    if (auto m = first_conflict(p, HotkeyName::Dictation, chord,
                                {HotkeyName::Qa, HotkeyName::Translation, HotkeyName::SwitchStyle, HotkeyName::OpenApp,
                                 HotkeyName::AgentVoice}))
        return reject(*m);
    auto stored = save(service, [&](prefs::Preferences& q) {
        if (combo) q.customComboHotkey = hotkeys::as_combo(chord);
        q.dictationHotkey = chord;
        hotkeys::apply_dictation_binding_to_prefs(q);
    });
    if (!stored) return reject(stored.error());
    service.spawn_hotkey_bridge();
    service.update_combo_hotkey_binding();
    announce(call, *stored);
    return reply_null();
}

// A command of the hotkey service alone.
template <class F>
void add_with_service(CommandTable& table, std::string name, F body) {
    table.add_sync(std::move(name), with_args<Service>({kStateField},
        [body = std::move(body)](Call& call, const ServicePtr& service) -> Reply {
            return body(call, *service);
        }));
}

}  // namespace

// The hotkeys' commands, the dictation's cancel among them, are answered however many of a page's calls wait.
void add_hotkey_commands(CommandTable& all) {
    CommandTable table = all.urgent();
    table.add_sync("set_dictation_hotkey", with_args<Service, Chord>({kStateField, "binding"},
        [](Call& call, const ServicePtr& service, const ShortcutBinding& chord) -> Reply {
            if (auto m = run_checks(chord, {delivery, shift_only_reserved_for_translation})) return reject(*m);
            return set_dictation_chord(call, *service, chord, false);
        }));
    table.add_sync("set_combo_hotkey", with_args<Service, Chord>({kStateField, "binding"},
        [](Call& call, const ServicePtr& service, const ShortcutBinding& chord) -> Reply {
            if (auto m = run_checks(chord, {shift_only_reserved_for_translation, combination_delivery}))
                return reject(*m);
            return set_dictation_chord(call, *service, chord, true);
        }));
    table.add_sync("validate_combo_hotkey", with_args<Chord>({"binding"},
        [](Call&, const ShortcutBinding& chord) -> Reply {
            if (auto m = run_checks(chord, {shift_only_reserved_for_translation, combination_delivery}))
                return reject(*m);
            return reply_null();
        }));
    table.add_sync("validate_shortcut_binding", with_args<Chord>({"binding"},
        [](Call&, const ShortcutBinding& chord) -> Reply {
            if (auto m = delivery(chord)) return reject(*m);
            return reply_null();
        }));
    table.add_sync("set_qa_hotkey", with_args<Service, std::optional<Chord>>({kStateField, "binding"},
        [](Call& call, const ServicePtr& service, const OptionalBinding& chord) -> Reply {
            if (chord) {
                if (auto m = run_checks(*chord, {delivery, side_specific_refusal, shift_only_reserved_for_translation}))
                    return reject(*m);
                if (auto m = first_conflict(service->host().preferences_snapshot(), HotkeyName::Qa, *chord,
                                            {HotkeyName::Dictation, HotkeyName::Translation, HotkeyName::SwitchStyle,
                                             HotkeyName::OpenApp, HotkeyName::AgentVoice}))
                    return reject(*m);
            }
            auto stored = save(*service, [&](prefs::Preferences& q) { q.qaHotkey = chord; });
            if (!stored) return reject(stored.error());
            service->update_qa_hotkey_binding();
            announce(call, *stored);
            return reply_null();
        }));
    table.add_sync("set_translation_hotkey", with_args<Service, Chord>({kStateField, "binding"},
        [](Call& call, const ServicePtr& service, const ShortcutBinding& chord) -> Reply {
            if (auto m = run_checks(chord, {delivery, side_specific_refusal})) return reject(*m);
            auto before = service->host().preferences_snapshot();
            if (auto m = first_conflict(before, HotkeyName::Translation, chord,
                                        {HotkeyName::Dictation, HotkeyName::Qa, HotkeyName::SwitchStyle,
                                         HotkeyName::OpenApp, HotkeyName::AgentVoice}))
                return reject(*m);
            auto stored = save(*service, [&](prefs::Preferences& q) { q.translationHotkey = chord; });
            if (!stored) return reject(stored.error());
            auto applied = service->apply_translation_hotkey_binding();
            if (applied) {
                announce(call, *stored);
                return reply_null();
            }
            // Roll back only the translation chord, so that a settings change saved meanwhile is kept.
            auto rolled = service->host().update_preferences(
                [&](prefs::Preferences& q) { q.translationHotkey = before.translationHotkey; });
            if (!rolled) log::warn("[commands] 回滚翻译快捷键失败: {}", rolled.error().message());
            service->update_translation_hotkey_binding();
            // The pages are told what is stored now: the chord before, or the refused one when the roll-back failed.
            announce(call, rolled ? *rolled : *stored);
            return reject(applied.error());
        }));
    auto set_action = [](hotkeys::ActionHotkeyKind kind, HotkeyName self, std::initializer_list<HotkeyName> order) {
        std::vector<HotkeyName> others(order);
        return with_args<Service, std::optional<Chord>>({kStateField, "binding"},
            [kind, self, others](Call& call, const ServicePtr& service, const OptionalBinding& chord) -> Reply {
                if (chord) {
                    if (auto m = run_checks(*chord, {delivery, side_specific_refusal, require_combination_or_main_key}))
                        return reject(*m);
                    auto p = service->host().preferences_snapshot();
                    for (auto other : others) {
                        auto b = stored(p, other);
                        if (!b) continue;
                        if (auto m = conflict_message_if_equal(*chord, *b, conflict_message(self, other)))
                            return reject(*m);
                    }
                }
                auto stored = save(*service, [&](prefs::Preferences& q) {
                    if (kind == hotkeys::ActionHotkeyKind::OpenApp) q.openAppHotkey = chord;
                    else q.switchStyleHotkey = chord;
                });
                if (!stored) return reject(stored.error());
                service->update_action_hotkey_binding(kind);
                announce(call, *stored);
                return reply_null();
            });
    };
    table.add_sync("set_open_app_hotkey",
                   set_action(hotkeys::ActionHotkeyKind::OpenApp, HotkeyName::OpenApp,
                              {HotkeyName::Dictation, HotkeyName::Translation, HotkeyName::Qa, HotkeyName::SwitchStyle,
                               HotkeyName::AgentVoice}));
    table.add_sync("set_switch_style_hotkey",
                   set_action(hotkeys::ActionHotkeyKind::SwitchStyle, HotkeyName::SwitchStyle,
                              {HotkeyName::Dictation, HotkeyName::Translation, HotkeyName::Qa, HotkeyName::OpenApp,
                               HotkeyName::AgentVoice}));
    add_with_service(table, "get_qa_hotkey_label", [](Call&, HotkeyService& service) -> Reply {
        return reply_string(service.get_qa_hotkey_label());
    });
    table.add_sync("set_shortcut_recording_active", with_args<Service, bool>({kStateField, "active"},
        [](Call&, const ServicePtr& service, bool active) -> Reply {
            service->set_shortcut_recording_active(active);
            return reply_null();
        }));
    add_with_service(table, "get_hotkey_capability", [](Call&, HotkeyService&) -> Reply {
        return reply_text(coord::serialize_hotkey_capability(coord::hotkey_capability()));
    });
    add_with_service(table, "get_hotkey_status", [](Call&, HotkeyService& service) -> Reply {
        return reply_text(service.host().listener_status_json());
    });
    add_with_service(table, "cancel_dictation", [](Call&, HotkeyService& service) -> Reply {
        service.cancel_dictation();
        return reply_null();
    });
    add_with_service(table, "switch_capsule_style", [](Call&, HotkeyService& service) -> Reply {
        service.switch_style_on_hotkey();
        return reply_null();
    });
    table.add_async("handle_window_hotkey_event", with_args<Service, std::string, std::string, std::string, bool>(
        {kStateField, "eventType", "key", "code", "repeat"},
        [](Call&, const ServicePtr& service, const std::string& type, const std::string& key, const std::string& code,
           bool repeat) -> Reply {
            service->handle_window_hotkey_event(type, key, code, repeat);
            return reply_null();
        }), AsyncLane::Blocking);  // a dictation's start or stop
}

}  // namespace qm::commands
