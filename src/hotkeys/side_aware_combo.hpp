#pragma once
// The side-aware combination monitor: matches a dictation chord whose modifiers name one side of the keyboard
// (such as ctrl-left + shift-right + A) from the key events the hook sees, and reports Pressed when the chord is
// completed and Released when it is broken. It never swallows a key. One per process.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "hotkeys/channel.hpp"
#include "hotkeys/key_chords.hpp"

namespace qm::hotkeys {

enum class ComboKeyState : std::uint8_t { Pressed = 0, Released = 1 };

std::expected<void, ComboHotkeyError> set_side_combo_binding(const ComboBinding& chord, Sender<ComboKeyState> events);
void clear_side_combo_binding();
// Called by the hook procedure for every key event that reaches its combination step.
void side_combo_on_key(std::uint32_t vk, bool down);
// The name the monitor matches a primary key against ("A", "F5", ";", "ArrowUp"...); none for keys it ignores.
std::optional<std::string_view> side_combo_key_name(std::uint32_t vk);

}  // namespace qm::hotkeys
