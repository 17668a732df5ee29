#include "coordinator/hotkey_status.hpp"

#include "json/writer.hpp"

namespace qm::coord {

std::string_view hotkey_adapter_name(HotkeyAdapter adapter) {
    switch (adapter) {
        case HotkeyAdapter::MacEventTap: return "macEventTap";
        case HotkeyAdapter::WindowsLowLevel: return "windowsLowLevel";
        case HotkeyAdapter::Fcitx5: return "fcitx5";
        case HotkeyAdapter::Unavailable: return "unavailable";
    }
    return "unavailable";
}

std::string_view hotkey_listener_state_name(HotkeyListenerState s) {
    switch (s) {
        case HotkeyListenerState::Starting: return "starting";
        case HotkeyListenerState::Installed: return "installed";
        case HotkeyListenerState::Failed: return "failed";
    }
    return "failed";
}

HotkeyCapability hotkey_capability() {
    using T = prefs::HotkeyTrigger;
    HotkeyCapability c;
    c.adapter = HotkeyAdapter::WindowsLowLevel;
    c.available_triggers = {T::RightControl, T::RightAlt,   T::LeftControl,    T::RightCommand, T::LeftCommand,
                            T::LeftShift,    T::RightShift, T::MediaPlayPause, T::Custom};
    c.requires_accessibility_permission = false;
    c.supports_modifier_only_trigger = true;
    c.supports_side_specific_modifiers = true;
    c.explicit_fallback_available = false;
    c.status_hint =
        "默认建议使用“右Ctrl + 单击”；若更习惯按住说话，可在录音设置里切回“按住”。若无响应，可在权限页查看 hook 安装状态。";
    return c;
}

HotkeyStatus initial_hotkey_status() {
    HotkeyStatus s;
    s.adapter = hotkey_capability().adapter;
    s.state = HotkeyListenerState::Starting;
    s.message = std::string(kInitialHotkeyStatusMessage);
    return s;
}

std::string serialize_hotkey_capability(const HotkeyCapability& c) {
    json::Writer w(json::Layout::Compact);
    w.begin_object().key("adapter").string(hotkey_adapter_name(c.adapter)).key("availableTriggers").begin_array();
    for (auto t : c.available_triggers) w.string(prefs::to_name(t));
    w.end_array()
        .key("requiresAccessibilityPermission").boolean(c.requires_accessibility_permission)
        .key("supportsModifierOnlyTrigger").boolean(c.supports_modifier_only_trigger)
        .key("supportsSideSpecificModifiers").boolean(c.supports_side_specific_modifiers)
        .key("explicitFallbackAvailable").boolean(c.explicit_fallback_available)
        .key("statusHint");
    if (c.status_hint) w.string(*c.status_hint); else w.null();
    w.end_object();
    return w.take();
}

std::string serialize_hotkey_status(const HotkeyStatus& s) {
    json::Writer w(json::Layout::Compact);
    w.begin_object()
        .key("adapter").string(hotkey_adapter_name(s.adapter))
        .key("state").string(hotkey_listener_state_name(s.state))
        .key("message");
    if (s.message) w.string(*s.message); else w.null();
    w.key("lastError");
    if (s.last_error) {
        w.begin_object()
            .key("code")
            .string(s.last_error->code)
            .key("message")
            .string(s.last_error->message)
            .end_object();
    } else {
        w.null();
    }
    w.end_object();
    return w.take();
}

}  // namespace qm::coord
