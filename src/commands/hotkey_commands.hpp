#pragma once
// The hotkey commands of the settings pages: set and validate the chords (with their conflict checks), read the
// QA chord's label, the listener's capability and status, suspend the hotkeys while a chord is recorded, cancel
// a dictation, switch the capsule style and hand the main window's key events over. They work on the
// HotkeyService registered as shared state.
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "persistence/preferences/bindings.hpp"

namespace qm::commands {

inline constexpr std::string_view kSideSpecificRefusal =
    "Side-specific modifier shortcuts are only supported for dictation start/stop.";
inline constexpr std::string_view kShiftOnlyReserved = "Shift 单键目前只能用于翻译快捷键";
inline constexpr std::string_view kRequireCombination = "该快捷键需要使用组合键或非修饰主键";

// The hotkeys compared by the conflict checks.
enum class HotkeyName { Dictation, Translation, Qa, SwitchStyle, OpenApp, AgentVoice };
// The fixed message of a colliding pair (either order).
std::string_view conflict_message(HotkeyName a, HotkeyName b);
// The message when the two chords are the same shortcut, else none.
std::optional<std::string> conflict_message_if_equal(const prefs::ShortcutBinding& a,
                                                     const prefs::ShortcutBinding& b, std::string_view message);
std::optional<std::string> shift_only_reserved_for_translation(const prefs::ShortcutBinding& chord);
std::optional<std::string> require_combination_or_main_key(const prefs::ShortcutBinding& chord);

void add_hotkey_commands(CommandTable& table);

}  // namespace qm::commands
