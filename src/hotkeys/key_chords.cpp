#include "hotkeys/key_chords.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf.hpp"

namespace qm::hotkeys {

namespace vk = platform::vk;

std::string ComboHotkeyError::display() const {
    switch (kind) {
        case Kind::UnsupportedModifier: return "不支持的修饰键: " + text;
        case Kind::UnsupportedKey: return "不支持的主键: " + text;
        case Kind::RegisterFailed: return "注册全局快捷键失败: " + text;
        case Kind::ManagerInitFailed: return "初始化全局快捷键管理器失败: " + text;
    }
    return text;
}

std::optional<std::uint32_t> trigger_virtual_key(HotkeyTrigger trigger) {
    switch (trigger) {
        case HotkeyTrigger::RightOption:
        case HotkeyTrigger::RightAlt: return vk::RMenu;
        case HotkeyTrigger::LeftOption: return vk::LMenu;
        case HotkeyTrigger::RightControl:
        case HotkeyTrigger::Fn: return vk::RControl;
        case HotkeyTrigger::LeftControl: return vk::LControl;
        case HotkeyTrigger::RightCommand: return vk::RWin;
        case HotkeyTrigger::LeftCommand: return vk::LWin;
        case HotkeyTrigger::LeftShift: return vk::LShift;
        case HotkeyTrigger::RightShift: return vk::RShift;
        case HotkeyTrigger::MediaPlayPause: return vk::MediaPlayPause;
        case HotkeyTrigger::Custom: return std::nullopt;
    }
    return std::nullopt;
}

namespace {

struct SingleChar {
    char c;
    HotkeyKey key;
};

constexpr SingleChar kPunctuation[] = {
    {')', {"Digit0", vk::Digit0}},     {'!', {"Digit1", vk::Digit0 + 1}},  {'@', {"Digit2", vk::Digit0 + 2}},
    {'#', {"Digit3", vk::Digit0 + 3}}, {'$', {"Digit4", vk::Digit0 + 4}},  {'%', {"Digit5", vk::Digit0 + 5}},
    {'^', {"Digit6", vk::Digit0 + 6}}, {'&', {"Digit7", vk::Digit0 + 7}},  {'*', {"Digit8", vk::Digit0 + 8}},
    {'(', {"Digit9", vk::Digit0 + 9}}, {'`', {"Backquote", vk::Oem3}},     {'~', {"Backquote", vk::Oem3}},
    {'-', {"Minus", vk::OemMinus}},    {'_', {"Minus", vk::OemMinus}},     {'=', {"Equal", vk::OemPlus}},
    {'+', {"Equal", vk::OemPlus}},     {'[', {"BracketLeft", vk::Oem4}},   {'{', {"BracketLeft", vk::Oem4}},
    {']', {"BracketRight", vk::Oem6}}, {'}', {"BracketRight", vk::Oem6}},  {'\\', {"Backslash", vk::Oem5}},
    {'|', {"Backslash", vk::Oem5}},    {';', {"Semicolon", vk::Oem1}},     {':', {"Semicolon", vk::Oem1}},
    {'\'', {"Quote", vk::Oem7}},       {'"', {"Quote", vk::Oem7}},         {',', {"Comma", vk::OemComma}},
    {'<', {"Comma", vk::OemComma}},    {'.', {"Period", vk::OemPeriod}},   {'>', {"Period", vk::OemPeriod}},
    {'/', {"Slash", vk::Oem2}},        {'?', {"Slash", vk::Oem2}},
};

struct NamedKey {
    std::string_view name;
    HotkeyKey key;
};

constexpr NamedKey kNamedKeys[] = {
    {"TAB", {"Tab", vk::Tab}},           {"ESC", {"Escape", vk::Escape}},       {"ESCAPE", {"Escape", vk::Escape}},
    {"DEL", {"Delete", vk::Delete}},     {"DELETE", {"Delete", vk::Delete}},    {"END", {"End", vk::End}},
    {"HOME", {"Home", vk::Home}},        {"ENTER", {"Enter", vk::Enter}},       {"RETURN", {"Enter", vk::Enter}},
    {"SPACE", {"Space", vk::Space}},     {"BACKSPACE", {"Backspace", vk::Backspace}},
    {"PAGEUP", {"PageUp", vk::PageUp}},  {"PAGEDOWN", {"PageDown", vk::PageDown}},
    {"UP", {"ArrowUp", vk::Up}},         {"ARROWUP", {"ArrowUp", vk::Up}},      {"DOWN", {"ArrowDown", vk::Down}},
    {"ARROWDOWN", {"ArrowDown", vk::Down}}, {"LEFT", {"ArrowLeft", vk::Left}}, {"ARROWLEFT", {"ArrowLeft", vk::Left}},
    {"RIGHT", {"ArrowRight", vk::Right}}, {"ARROWRIGHT", {"ArrowRight", vk::Right}},
    {"F1", {"F1", vk::F1}},              {"F2", {"F2", vk::F1 + 1}},            {"F3", {"F3", vk::F1 + 2}},
    {"F4", {"F4", vk::F1 + 3}},          {"F5", {"F5", vk::F1 + 4}},            {"F6", {"F6", vk::F1 + 5}},
    {"F7", {"F7", vk::F1 + 6}},          {"F8", {"F8", vk::F1 + 7}},            {"F9", {"F9", vk::F1 + 8}},
    {"F10", {"F10", vk::F1 + 9}},        {"F11", {"F11", vk::F1 + 10}},         {"F12", {"F12", vk::F1 + 11}},
};

constexpr std::string_view kLetterCodes[] = {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
                                             "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
                                             "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
constexpr std::string_view kDigitCodes[] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                            "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};

ComboHotkeyError unsupported_key(std::string text) {
    return {ComboHotkeyError::Kind::UnsupportedKey, std::move(text)};
}

}  // namespace

std::expected<HotkeyKey, ComboHotkeyError> parse_hotkey_key(std::string_view primary) {
    std::string_view t = text::trim(primary);
    if (t.empty()) return std::unexpected(unsupported_key("(空)"));
    if (t.size() == 1) {
        char c = t[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z')
            return HotkeyKey{kLetterCodes[c - 'A'], vk::KeyA + static_cast<std::uint32_t>(c - 'A')};
        if (c >= '0' && c <= '9')
            return HotkeyKey{kDigitCodes[c - '0'], vk::Digit0 + static_cast<std::uint32_t>(c - '0')};
        for (const auto& p : kPunctuation)
            if (p.c == c) return p.key;
        return std::unexpected(unsupported_key(std::string(t)));
    }
    std::string upper = text::ascii_upper(t);
    for (const auto& n : kNamedKeys)
        if (n.name == upper) return n.key;
    return std::unexpected(unsupported_key(std::string(t)));
}

std::expected<platform::KeyCombination, ComboHotkeyError> binding_to_combination(const ShortcutBinding& chord) {
    std::uint8_t flags = 0;
    for (const auto& m : chord.modifiers) {
        std::string t = prefs::normalize_generic_modifier(m);
        if (t == "ctrl" || t == "control") flags |= platform::mods::Control;
        else if (t == "shift") flags |= platform::mods::Shift;
        else if (t == "alt" || t == "opt" || t == "option") flags |= platform::mods::Alt;
        else if (t == "meta" || t == "super" || t == "win") flags |= platform::mods::Super;
        else return std::unexpected(ComboHotkeyError{ComboHotkeyError::Kind::UnsupportedModifier, t});
    }
    auto key = parse_hotkey_key(chord.primary);
    if (!key) return std::unexpected(key.error());
    return platform::make_combination(flags, key->vk);
}

bool is_bare_shift(const ShortcutBinding& chord) {
    return chord.modifiers.empty() && text::equals_ignore_ascii_case(chord.primary, "shift");
}

bool any_side_specific_modifier(const ShortcutBinding& chord) {
    return std::ranges::any_of(chord.modifiers,
                               [](const std::string& m) { return prefs::is_side_specific_modifier(m); });
}

std::expected<void, ComboHotkeyError> check_binding_supported(const ShortcutBinding& chord) {
    if (binding_trigger_key(chord)) return {};
    if (is_bare_shift(chord)) return {};
    if (any_side_specific_modifier(chord)) {
        auto key = parse_hotkey_key(chord.primary);
        if (!key) return std::unexpected(key.error());
        for (const auto& m : chord.modifiers)
            if (!prefs::is_side_specific_modifier(m))
                return std::unexpected(ComboHotkeyError{ComboHotkeyError::Kind::UnsupportedModifier, m});
        return {};
    }
    auto combination = binding_to_combination(chord);
    if (!combination) return std::unexpected(combination.error());
    return {};
}

std::string format_binding_label(const ShortcutBinding& chord) {
    std::string out;
    constexpr std::pair<std::string_view, std::string_view> kOrder[] = {
        {"cmd", "Ctrl"}, {"ctrl", "Ctrl"}, {"alt", "Alt"}, {"shift", "Shift"}, {"super", "Super"}};
    for (const auto& [token, label] : kOrder) {
        bool present = std::ranges::any_of(chord.modifiers, [&](const std::string& m) {
            return text::equals_ignore_ascii_case(m, token);
        });
        if (!present) continue;
        out += label;
        out += '+';
    }
    std::string_view key = text::trim(chord.primary);
    if (key.empty()) out += '?';
    else if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') out += static_cast<char>(key[0] - 'a' + 'A');
    else out += key;
    return out;
}

void apply_dictation_binding_to_prefs(prefs::Preferences& p) {
    if (auto trigger = binding_trigger_key(p.dictationHotkey)) {
        p.hotkey.trigger = *trigger;
        p.customComboHotkey.reset();
        return;
    }
    p.hotkey.trigger = HotkeyTrigger::Custom;
    if (text::trim(p.dictationHotkey.primary).empty()) p.customComboHotkey.reset();
    else p.customComboHotkey = as_combo(p.dictationHotkey);
}

}  // namespace qm::hotkeys
