#pragma once
// The records that describe the dictation hotkey listener to the pages: the mechanism (adapter), what it offers
// (capability, a constant) and the state of its installation (status).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/preferences/enums.hpp"

namespace qm::coord {

enum class HotkeyAdapter : std::uint8_t { MacEventTap = 0, WindowsLowLevel = 1, Fcitx5 = 2, Unavailable = 3 };
enum class HotkeyListenerState : std::uint8_t { Starting = 0, Installed = 1, Failed = 2 };

std::string_view hotkey_adapter_name(HotkeyAdapter adapter);        // "macEventTap", "windowsLowLevel", ...
std::string_view hotkey_listener_state_name(HotkeyListenerState s);  // "starting", "installed", "failed"

struct HotkeyCapability {
    HotkeyAdapter adapter = HotkeyAdapter::WindowsLowLevel;
    std::vector<prefs::HotkeyTrigger> available_triggers;
    bool requires_accessibility_permission = false;
    bool supports_modifier_only_trigger = true;
    bool supports_side_specific_modifiers = true;
    bool explicit_fallback_available = false;
    std::optional<std::string> status_hint;
    bool operator==(const HotkeyCapability&) const = default;
};

struct HotkeyLastError {
    std::string code;
    std::string message;
    bool operator==(const HotkeyLastError&) const = default;
};

struct HotkeyStatus {
    HotkeyAdapter adapter = HotkeyAdapter::WindowsLowLevel;
    HotkeyListenerState state = HotkeyListenerState::Starting;
    std::optional<std::string> message;
    std::optional<HotkeyLastError> last_error;
    bool operator==(const HotkeyStatus&) const = default;
};

inline constexpr std::string_view kInitialHotkeyStatusMessage = "正在安装全局快捷键监听";

HotkeyCapability hotkey_capability();
HotkeyStatus initial_hotkey_status();

// Compact JSON with the keys in record order (absent optionals as null).
std::string serialize_hotkey_capability(const HotkeyCapability& capability);
std::string serialize_hotkey_status(const HotkeyStatus& status);

}  // namespace qm::coord
