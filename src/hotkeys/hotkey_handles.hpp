#pragma once
// The handles the Coordinator keeps for the global hotkeys: the installed keyboard hook, a registered hotkey and a
// running hotkey listener. Dropping the last reference to a handle releases what it holds.
#include <string_view>

namespace qm::hotkeys {

class KeyboardHookHandle;  // keyboard_hook.hpp
class HotkeyRegistration;  // global_hotkey_runtime.hpp

class HotkeyListenerHandle {
public:
    virtual ~HotkeyListenerHandle() = default;
};

// The eight hotkey supervisors, each on its own named thread.
enum class HotkeySupervisor {
    Dictation,       // "wordlark-hotkey-supervisor"
    Qa,              // "wordlark-qa-hotkey-supervisor"
    Combo,           // "wordlark-combo-hotkey-supervisor"
    Translation,     // "wordlark-translation-hotkey-supervisor"
    SwitchStyle,     // "wordlark-switch-style-hotkey-supervisor"
    OpenApp,         // "wordlark-open-app-hotkey-supervisor"
    ClipboardReply,  // "medical-clipboard-reply-hotkey-supervisor"
    Case,            // "medical-case-hotkey-supervisor"
};
std::string_view supervisor_thread_name(HotkeySupervisor supervisor);

inline constexpr std::string_view kHotkeysUnavailable = "global hotkeys are not available in this build";

}  // namespace qm::hotkeys
