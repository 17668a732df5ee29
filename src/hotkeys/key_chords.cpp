#include "hotkeys/key_chords.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf.hpp"

namespace qm::hotkeys {

namespace vk = platform::vk;

namespace {

// The modifiers by the names the chords write them in, as the user reads them.
constexpr std::pair<std::string_view, std::string_view> kModifierNames[] = {
    {"CTRL", "Ctrl"}, {"CONTROL", "Ctrl"}, {"CMD", "Ctrl"},      {"COMMAND", "Ctrl"}, {"ALT", "Alt"},
    {"OPT", "Alt"},   {"OPTION", "Alt"},   {"SHIFT", "Shift"},   {"META", "Win"},     {"SUPER", "Win"},
    {"WIN", "Win"},   {"FN", "Fn"},
};

// The keys whose caps show words, by their names in the chords (upper case, without spaces).
constexpr std::pair<std::string_view, std::string_view> kKeyNames[] = {
    {"INSERT", "插入键（Insert）"},          {"CAPSLOCK", "大写锁定键（Caps Lock）"},
    {"CAPS", "大写锁定键（Caps Lock）"},     {"SCROLLLOCK", "滚动锁定键（Scroll Lock）"},
    {"NUMLOCK", "数字锁定键（Num Lock）"},   {"PAUSE", "暂停键（Pause）"},
    {"PRINTSCREEN", "截屏键（Print Screen）"}, {"CONTEXTMENU", "菜单键"},
    {"SPACE", "空格键"},                     {"ENTER", "回车键（Enter）"},
    {"RETURN", "回车键（Enter）"},           {"BACKSPACE", "退格键（Backspace）"},
    {"ESC", "Esc 键"},                       {"ESCAPE", "Esc 键"},
    {"TAB", "Tab 键"},                       {"DEL", "删除键（Delete）"},
    {"DELETE", "删除键（Delete）"},          {"HOME", "Home 键"},
    {"END", "End 键"},                       {"PAGEUP", "上翻页键（Page Up）"},
    {"PAGEDOWN", "下翻页键（Page Down）"},   {"UP", "上方向键"},
    {"ARROWUP", "上方向键"},                 {"DOWN", "下方向键"},
    {"ARROWDOWN", "下方向键"},               {"LEFT", "左方向键"},
    {"ARROWLEFT", "左方向键"},               {"RIGHT", "右方向键"},
    {"ARROWRIGHT", "右方向键"},              {"MEDIAPLAYPAUSE", "播放/暂停键"},
};

std::optional<std::string_view> modifier_name(std::string_view upper) {
    for (const auto& [token, name] : kModifierNames)
        if (token == upper) return name;
    return std::nullopt;
}

// "LEFTCONTROL", "CTRL-LEFT", "RIGHTCOMMAND": the side and the modifier; nothing for any other name.
std::optional<std::string> side_modifier_name(std::string_view upper) {
    for (auto [side, shown] : {std::pair<std::string_view, std::string_view>{"LEFT", "左 "}, {"RIGHT", "右 "}}) {
        std::string_view rest;
        const std::string suffix = "-" + std::string(side);
        if (upper.starts_with(side)) rest = upper.substr(side.size());
        else if (upper.ends_with(suffix)) rest = upper.substr(0, upper.size() - suffix.size());
        if (auto name = modifier_name(rest)) return std::string(shown) + std::string(*name) + " 键";
    }
    return std::nullopt;
}

bool all_digits(std::string_view t) {
    return !t.empty() && std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_modifier_token(std::string_view token) {
    std::string upper = text::ascii_upper(text::trim(token));
    return modifier_name(upper) || side_modifier_name(upper);
}

}  // namespace

std::string key_display_name(std::string_view token) {
    const std::string_view t = text::trim(token);
    std::string upper;
    for (char c : text::ascii_upper(t))
        if (c != ' ') upper += c;
    if (auto side = side_modifier_name(upper)) return *side;
    if (auto modifier = modifier_name(upper)) return std::string(*modifier) + " 键";
    for (const auto& [name, shown] : kKeyNames)
        if (name == upper) return std::string(shown);
    if (upper.size() > 1 && upper[0] == 'F' && all_digits(std::string_view(upper).substr(1))) return upper + " 键";
    if (upper.starts_with("NUMPAD") && all_digits(std::string_view(upper).substr(6)))
        return "小键盘数字 " + upper.substr(6) + " 键";
    if (upper.size() == 4 && upper.starts_with("KEY") && std::isupper(static_cast<unsigned char>(upper[3])))
        return upper.substr(3) + " 键";
    if (upper.size() == 6 && upper.starts_with("DIGIT") && all_digits(std::string_view(upper).substr(5)))
        return "数字 " + upper.substr(5) + " 键";
    if (t.size() == 1 && std::isalnum(static_cast<unsigned char>(t[0]))) return upper + " 键";
    return "“" + std::string(t) + "”键";
}

namespace {

// A key's name inside a Chinese sentence: a name that begins with a Latin letter or digit is set off by a space.
std::string within_sentence(std::string_view token) {
    std::string name = key_display_name(token);
    return static_cast<unsigned char>(name.front()) < 0x80 ? " " + name : name;
}

}  // namespace

std::string ComboHotkeyError::display() const {
    switch (kind) {
        case Kind::UnsupportedModifier:
            if (text::trim(text).empty()) return "这个快捷键需要左右区分的修饰键，请重新录制快捷键。";
            return "快捷键里的" + within_sentence(text) + "用不了，请重新录制快捷键。";
        case Kind::UnsupportedKey:
            if (text::trim(text).empty() || text == kNoMainKey) return "快捷键还没有主键，请重新录制快捷键。";
            if (is_modifier_token(text))
                return key_display_name(text) + "不能单独作快捷键，请和字母、数字或 F 键一起按。";
            return "不能用" + within_sentence(text) + "作快捷键，请换一个键。";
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
    if (t.empty()) return std::unexpected(unsupported_key(std::string(kNoMainKey)));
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
