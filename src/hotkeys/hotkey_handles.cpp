#include "hotkeys/hotkey_handles.hpp"

#include "hotkeys/hotkey_runtime.hpp"
#include "logging/logger.hpp"

namespace qm::hotkeys {

std::string_view supervisor_thread_name(HotkeySupervisor supervisor) {
    switch (supervisor) {
        case HotkeySupervisor::Dictation: return "wordlark-hotkey-supervisor";
        case HotkeySupervisor::Qa: return "wordlark-qa-hotkey-supervisor";
        case HotkeySupervisor::Combo: return "wordlark-combo-hotkey-supervisor";
        case HotkeySupervisor::Translation: return "wordlark-translation-hotkey-supervisor";
        case HotkeySupervisor::SwitchStyle: return "wordlark-switch-style-hotkey-supervisor";
        case HotkeySupervisor::OpenApp: return "wordlark-open-app-hotkey-supervisor";
        case HotkeySupervisor::ClipboardReply: return "medical-clipboard-reply-hotkey-supervisor";
        case HotkeySupervisor::Case: return "medical-case-hotkey-supervisor";
    }
    return "";
}

void UnavailableHotkeyRuntime::spawn_supervisor(HotkeySupervisor supervisor) {
    log::warn("[hotkey] {} not started: {}", supervisor_thread_name(supervisor), kHotkeysUnavailable);
}

}  // namespace qm::hotkeys
