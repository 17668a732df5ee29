#include "settings/settings_apply.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "hotkeys/key_chords.hpp"
#include "logging/logger.hpp"
#include "persistence/preferences/bindings.hpp"

namespace qm::settings {

namespace {

using prefs::Preferences;
using prefs::ShortcutBinding;
using OptBinding = std::optional<ShortcutBinding>;

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A lone Shift (the five letters exactly, case ignored) or a lone trigger key cannot be an action hotkey.
bool needs_combination(const ShortcutBinding& b) {
    if (!b.modifiers.empty()) return false;
    return ascii_iequals(b.primary, "shift") || prefs::binding_trigger_key(b).has_value();
}

bool equal(const OptBinding& a, const OptBinding& b) {
    return a && b && prefs::bindings_equivalent(*a, *b);
}

bool has_side_specific(const OptBinding& b) {
    if (!b) return false;
    for (const auto& m : b->modifiers)
        if (prefs::is_side_specific_modifier(m)) return true;
    return false;
}

bool binding_changed(const OptBinding& a, const OptBinding& b) {
    if (a.has_value() != b.has_value()) return true;
    if (!a) return false;
    return a->primary != b->primary || a->modifiers != b->modifiers;
}

struct Changes {
    bool dictation_binding = false;
    bool dictation_mode = false;
    bool qa = false;
    bool translation = false;
    bool switch_style = false;
    bool open_app = false;
    bool clipboard_reply = false;
    bool keyboard_list = false;
    bool provider = false;
};

Changes detect_changes(const Preferences& old, const Preferences& next) {
    Changes c;
    c.dictation_binding = binding_changed(old.dictationHotkey, next.dictationHotkey);
    c.dictation_mode = old.hotkey.mode != next.hotkey.mode;
    c.qa = binding_changed(old.qaHotkey, next.qaHotkey);
    c.translation = binding_changed(old.translationHotkey, next.translationHotkey);
    c.switch_style = binding_changed(old.switchStyleHotkey, next.switchStyleHotkey);
    c.open_app = binding_changed(old.openAppHotkey, next.openAppHotkey);
    c.clipboard_reply = binding_changed(old.clipboardReplyHotkey, next.clipboardReplyHotkey);
    c.keyboard_list = old.windowsInsertionMode != next.windowsInsertionMode ||
                      old.windowsSendInputInsertionOnly != next.windowsSendInputInsertionOnly ||
                      old.windowsShowWordlarkInKeyboardList != next.windowsShowWordlarkInKeyboardList;
    c.provider = old.activeAsrProvider != next.activeAsrProvider;
    return c;
}

void normalise(Preferences& p) {
    disable_coding_agent_prefs(p);
    hotkeys::apply_dictation_binding_to_prefs(p);
}

// Puts the keyboard list back as the old record had it. Error: the combined text.
TextStatus roll_back_keyboard_list(const SettingsApplyServices& services, const Preferences& old,
                                   const std::string& error, std::string_view warn_line) {
    if (auto back = services.apply_keyboard_list(old.windowsShowWordlarkInKeyboardList, old.windowsInsertionMode);
        !back) {
        return std::unexpected(error + std::string(kKeyboardRollbackFailed) + back.error());
    }
    log::warn("{}", warn_line);
    return std::unexpected(error);
}

void restart_listeners(const SettingsApplyServices& services, const Changes& c) {
    if (!services.restart_listener) return;
    if (c.dictation_binding) {
        services.restart_listener(ListenerRestart::DictationBridge);
        services.restart_listener(ListenerRestart::Combo);
    } else if (c.dictation_mode) {
        services.restart_listener(ListenerRestart::DictationBridge);
    }
    if (c.qa) services.restart_listener(ListenerRestart::Qa);
    if (c.translation) services.restart_listener(ListenerRestart::Translation);
    if (c.switch_style) services.restart_listener(ListenerRestart::SwitchStyle);
    if (c.open_app) services.restart_listener(ListenerRestart::OpenApp);
    if (c.clipboard_reply) services.restart_listener(ListenerRestart::ClipboardReply);
}

// The keys of a record the keyboard list and the vault follow.
struct Effects {
    bool show_in_keyboard_list = false;
    prefs::WindowsInsertionMode insertion_mode{};
    bool send_input_only = false;
    std::string provider;
    bool operator==(const Effects&) const = default;
};

Effects effects_of(const Preferences& p) {
    return {p.windowsShowWordlarkInKeyboardList, p.windowsInsertionMode, p.windowsSendInputInsertionOnly,
            p.activeAsrProvider};
}

// The two records agree on every key the procedure reads: the checks (the hotkeys and the paste chord), the
// keyboard list and the vault, and the listeners' restarts.
bool same_to_the_procedure(const Preferences& a, const Preferences& b) {
    return a.dictationHotkey == b.dictationHotkey && a.hotkey == b.hotkey &&
           a.customComboHotkey == b.customComboHotkey && a.qaHotkey == b.qaHotkey &&
           a.translationHotkey == b.translationHotkey && a.switchStyleHotkey == b.switchStyleHotkey &&
           a.openAppHotkey == b.openAppHotkey && a.clipboardReplyHotkey == b.clipboardReplyHotkey &&
           a.pasteShortcut == b.pasteShortcut && effects_of(a) == effects_of(b);
}

// The common road of both forms; `write` stores the new record. `old` is the stored record the change starts from
// (a roll-back puts the keyboard list and the vault back as it has them); `in_effect` what the keyboard list and the
// vault follow now, when an earlier try of the same change moved them away from `old`.
TextStatus apply(const SettingsApplyServices& services, Preferences old, Preferences next,
                 const std::function<TextStatus(const Preferences&)>& write,
                 const std::optional<Effects>& in_effect = std::nullopt) {
    normalise(old);
    normalise(next);
    if (auto refused = validate_settings_hotkeys(next)) return std::unexpected(std::move(*refused));
    Changes changes = detect_changes(old, next);
    if (in_effect) {
        const Effects wanted = effects_of(next);
        changes.keyboard_list = in_effect->show_in_keyboard_list != wanted.show_in_keyboard_list ||
                                in_effect->insertion_mode != wanted.insertion_mode ||
                                in_effect->send_input_only != wanted.send_input_only;
        changes.provider = in_effect->provider != wanted.provider;
    }

    constexpr std::string_view kAfterProvider =
        "[windows-ime] rolled back keyboard list visibility after ASR provider sync failure";
    constexpr std::string_view kAfterWrite =
        "[windows-ime] rolled back keyboard list visibility after settings write failure";

    if (changes.keyboard_list) {
        if (auto shown =
                services.apply_keyboard_list(next.windowsShowWordlarkInKeyboardList, next.windowsInsertionMode);
            !shown)
            return std::unexpected(shown.error());
    }
    if (changes.provider) {
        if (auto synced = services.sync_active_asr_provider(next.activeAsrProvider); !synced) {
            if (changes.keyboard_list) return roll_back_keyboard_list(services, old, synced.error(), kAfterProvider);
            return std::unexpected(synced.error());
        }
    }
    if (auto written = write(next); !written) {
        const std::string& w = written.error();
        if (!changes.provider) {
            if (changes.keyboard_list) return roll_back_keyboard_list(services, old, w, kAfterWrite);
            return std::unexpected(w);
        }
        if (auto restored = services.sync_active_asr_provider(old.activeAsrProvider); restored) {
            if (changes.keyboard_list) return roll_back_keyboard_list(services, old, w, kAfterWrite);
            return std::unexpected(w);
        } else {
            // The vault keeps naming the new provider: the new record must be stored to match it.
            if (auto again = write(next); !again) {
                return std::unexpected(w + std::string(kProviderRestoreFailed) + restored.error() +
                                       std::string(kProviderConsistencyFailed) + again.error());
            }
        }
    }
    restart_listeners(services, changes);
    return {};
}

}  // namespace

void disable_coding_agent_prefs(Preferences& p) {
    p.codingAgentEnabled = false;
    p.codingAgentVoiceHotkey.reset();
    p.codingAgentPanelHotkey.reset();
    p.codingAgentQuickHotkey.reset();
}

std::optional<std::string> validate_settings_hotkeys(const Preferences& p) {
    const OptBinding dictation = p.dictationHotkey;
    const OptBinding translation = p.translationHotkey;
    const OptBinding& qa = p.qaHotkey;
    const OptBinding& style = p.switchStyleHotkey;
    const OptBinding& open = p.openAppHotkey;
    const OptBinding& reply = p.clipboardReplyHotkey;

    for (const OptBinding* b : {&translation, &qa, &style, &open, &reply})
        if (has_side_specific(*b)) return std::string(kSideSpecificRefused);

    const std::vector<std::pair<bool, std::string_view>> rows = {
        {equal(qa, dictation), "QA 快捷键不能和听写快捷键相同"},
        {equal(qa, translation), "翻译快捷键不能和 QA 快捷键相同"},
        {equal(qa, style), "切换风格快捷键不能和 QA 快捷键相同"},
        {equal(qa, open), "打开应用快捷键不能和 QA 快捷键相同"},
        {equal(translation, dictation), "翻译快捷键不能和听写快捷键相同"},
        {equal(style, dictation), "切换风格快捷键不能和听写快捷键相同"},
        {equal(style, translation), "切换风格快捷键不能和翻译快捷键相同"},
        {equal(open, dictation), "打开应用快捷键不能和听写快捷键相同"},
        {equal(open, translation), "打开应用快捷键不能和翻译快捷键相同"},
        {equal(open, style), "打开应用快捷键不能和切换风格快捷键相同"},
        {reply && needs_combination(*reply), kNeedsCombination},
        {reply && prefs::binding_matches_paste_shortcut(*reply, p.pasteShortcut),
         "剪贴板聊天回复快捷键不能使用系统粘贴键，请改用 Cmd+Shift+Y"},
        {equal(reply, dictation), "剪贴板聊天回复快捷键不能和听写快捷键相同"},
        {equal(reply, translation), "剪贴板聊天回复快捷键不能和翻译快捷键相同"},
        {equal(reply, qa), "剪贴板聊天回复快捷键不能和 QA 快捷键相同"},
        {equal(reply, style), "剪贴板聊天回复快捷键不能和切换风格快捷键相同"},
        {equal(reply, open), "剪贴板聊天回复快捷键不能和打开应用快捷键相同"},
    };
    for (const auto& [refused, message] : rows)
        if (refused) return std::string(message);
    return std::nullopt;
}

TextStatus apply_settings_change(const SettingsApplyServices& services, Preferences next) {
    return apply(services, services.snapshot(), std::move(next),
                 [&](const Preferences& record) { return services.save(record); });
}

TextStatus apply_settings_key_change(const SettingsApplyServices& services,
                                     const std::function<void(Preferences&)>& change) {
    // The checks and the keyboard list and vault run on `snapshot + change`; the store takes `current + change`
    // under its lock, so that what other changes stored meanwhile stays. That record is stored only when the checks
    // and effects saw it as it is: when a store in between changed a key they read (one the change leaves alone),
    // nothing is stored and the change is made again on the record as it is now, from what the keyboard list and
    // the vault follow by then.
    constexpr int kTries = 8;
    std::optional<Effects> in_effect;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        Preferences old = services.snapshot();
        Preferences next = old;
        change(next);
        Preferences checked = next;
        normalise(checked);
        bool conflict = false;
        TextStatus applied = apply(
            services, old, next,
            [&](const Preferences&) -> TextStatus {
                auto stored = services.update([&](Preferences& current) {
                    Preferences candidate = current;
                    change(candidate);
                    normalise(candidate);
                    if (!same_to_the_procedure(candidate, checked)) {
                        conflict = true;  // left as it is
                        return;
                    }
                    current = std::move(candidate);
                });
                if (!stored) return std::unexpected(stored.error());
                return {};
            },
            in_effect);
        if (!conflict || !applied) return applied;
        in_effect = effects_of(checked);
        log::info("[settings] the record changed while a change was applied; applying it again ({})", attempt + 1);
    }
    // Given up: the keyboard list and the vault follow the stored record again, as far as they can.
    const Preferences stored = services.snapshot();
    const Effects kept = effects_of(stored);
    if (in_effect && (in_effect->show_in_keyboard_list != kept.show_in_keyboard_list ||
                      in_effect->insertion_mode != kept.insertion_mode ||
                      in_effect->send_input_only != kept.send_input_only))
        (void)services.apply_keyboard_list(kept.show_in_keyboard_list, kept.insertion_mode);
    if (in_effect && in_effect->provider != kept.provider) (void)services.sync_active_asr_provider(kept.provider);
    return std::unexpected(std::string(kChangedMeanwhile));
}

TextStatus apply_settings_edit(const SettingsApplyServices& services, const Preferences& base,
                               const Preferences& edited, const std::function<void(Preferences&)>& prepare) {
    return apply_settings_key_change(services, [&](Preferences& p) {
        prefs::carry_changes(base, edited, p);
        if (prepare) prepare(p);
    });
}

}  // namespace qm::settings
