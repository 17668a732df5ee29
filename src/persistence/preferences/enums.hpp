#pragma once
// The closed value sets of the settings record. Each value is stored as one fixed JSON string; a value is read
// back only under its exact name (case-sensitive, no trimming, no aliases, no fallback).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::prefs {

enum class PolishMode : std::uint8_t { Raw, Light, Structured, Formal };
enum class HotkeyTrigger : std::uint8_t {
    RightOption,
    LeftOption,
    RightControl,
    LeftControl,
    RightCommand,
    LeftCommand,
    LeftShift,
    RightShift,
    Fn,
    RightAlt,
    MediaPlayPause,
    Custom,
};
enum class HotkeyMode : std::uint8_t { Toggle, Hold, DoubleClick };
enum class PasteShortcut : std::uint8_t { CtrlV, CtrlShiftV, ShiftInsert };
enum class WindowsInsertionMode : std::uint8_t { Tsf, SendInput, Paste };
enum class SendInputNewlineMode : std::uint8_t { Enter, ShiftEnter, CrLf };
enum class ChineseScriptPreference : std::uint8_t { Auto, Simplified, Traditional };
enum class OutputLanguagePreference : std::uint8_t { Auto, ZhCn, ZhTw, En, Ja, Ko };
enum class UpdateChannel : std::uint8_t { Stable, Beta };
enum class ThemeMode : std::uint8_t { System, Light, Dark };
enum class AndroidInsertStrategy : std::uint8_t { Auto, Ime, Accessibility, Clipboard };
enum class AndroidOverlayTrigger : std::uint8_t { Background, Keyboard, Always };
enum class AndroidOverlayActivationMode : std::uint8_t { Tap, LongPress };
enum class AndroidOverlayLeftSwipeAction : std::uint8_t { Translation, StylePack };
enum class AndroidOverlayCancelSwipeDirection : std::uint8_t { Up, Down };

// The JSON names of an enumeration, indexed by ordinal (which is also the order of the names in errors).
template <class E>
struct EnumNames;

#define QM_PREFS_ENUM_NAMES(E, ...)                                            \
    template <>                                                                \
    struct EnumNames<E> {                                                      \
        static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
    };

QM_PREFS_ENUM_NAMES(PolishMode, "raw", "light", "structured", "formal")
QM_PREFS_ENUM_NAMES(HotkeyTrigger, "rightOption", "leftOption", "rightControl", "leftControl", "rightCommand",
                    "leftCommand", "leftShift", "rightShift", "fn", "rightAlt", "mediaPlayPause", "custom")
QM_PREFS_ENUM_NAMES(HotkeyMode, "toggle", "hold", "doubleClick")
QM_PREFS_ENUM_NAMES(PasteShortcut, "ctrlV", "ctrlShiftV", "shiftInsert")
QM_PREFS_ENUM_NAMES(WindowsInsertionMode, "tsf", "sendInput", "paste")
QM_PREFS_ENUM_NAMES(SendInputNewlineMode, "enter", "shiftEnter", "crLf")
QM_PREFS_ENUM_NAMES(ChineseScriptPreference, "auto", "simplified", "traditional")
QM_PREFS_ENUM_NAMES(OutputLanguagePreference, "auto", "zhCn", "zhTw", "en", "ja", "ko")
QM_PREFS_ENUM_NAMES(UpdateChannel, "stable", "beta")
QM_PREFS_ENUM_NAMES(ThemeMode, "system", "light", "dark")
QM_PREFS_ENUM_NAMES(AndroidInsertStrategy, "auto", "ime", "accessibility", "clipboard")
QM_PREFS_ENUM_NAMES(AndroidOverlayTrigger, "background", "keyboard", "always")
QM_PREFS_ENUM_NAMES(AndroidOverlayActivationMode, "tap", "long_press")
QM_PREFS_ENUM_NAMES(AndroidOverlayLeftSwipeAction, "translation", "style_pack")
QM_PREFS_ENUM_NAMES(AndroidOverlayCancelSwipeDirection, "up", "down")

#undef QM_PREFS_ENUM_NAMES

template <class E>
concept PrefsEnum = requires { EnumNames<E>::names; };

// The JSON string of a value.
template <PrefsEnum E>
constexpr std::string_view to_name(E value) {
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The value whose name equals `name` byte for byte (case-sensitive, no trimming).
template <PrefsEnum E>
constexpr std::optional<E> from_name(std::string_view name) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace qm::prefs

// The same names serve the JSON layer's readers and writers (json::read<E>, Writer::value), wherever the
// enumeration is used; nobody else defines JSON names for these enumerations.
namespace qm::json {
template <class E>
struct EnumNames;
template <prefs::PrefsEnum E>
struct EnumNames<E> {
    static constexpr auto names = prefs::EnumNames<E>::names;
};
}  // namespace qm::json
