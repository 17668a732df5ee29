#pragma once
// The input method's keyboard profile: switching the session to it before a dictation and back to the user's
// profile afterwards, reading its registration, and showing or hiding it in the keyboard list. Every failure is
// logged and swallowed here, except the keyboard-list call, which returns its error text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "persistence/preferences/enums.hpp"
#include "platform/text_services.hpp"

namespace qm::insertion {

inline constexpr std::string_view kImeClsidText = "{6B9F3F4F-5EE7-42D6-9C61-9F80B03A5D7D}";
inline constexpr std::string_view kImeProfileText = "{9B5F5E04-23F6-47DA-9A26-D221F6C3F02E}";
inline constexpr std::uint16_t kImeLangId = 0x0804;
inline constexpr std::string_view kNullGuidText = "{00000000-0000-0000-0000-000000000000}";
inline constexpr std::uint32_t kActivateForSession = 0x20000004;          // FORSESSION | DONTCARECURRENTINPUTLANGUAGE
inline constexpr std::uint32_t kActivateForSessionEnabled = 0x20000005;   // ... | ENABLEPROFILE

struct InputProfileSnapshot {
    std::optional<std::uintptr_t> hkl;
    std::optional<std::string> clsid;
    std::optional<std::string> profile;
    std::uint16_t langid = 0;
    bool textService = false;
    bool operator==(const InputProfileSnapshot&) const = default;
};

struct PreparedImeSession {
    std::optional<InputProfileSnapshot> snapshot;
    bool activated = false;
    bool active() const { return snapshot.has_value() && activated; }
    bool operator==(const PreparedImeSession&) const = default;
};

// Initialises COM for the calling thread: whether to uninitialise afterwards, or "CoInitializeEx: ..." text.
TextResult<bool> com_apartment_guard(platform::InputProfiles& tsf);
TextResult<InputProfileSnapshot> active_keyboard_profile(platform::InputProfiles& tsf);
PreparedImeSession activate_ime_profile(platform::InputProfiles& tsf);
void restore_saved_ime_profile(platform::InputProfiles& tsf, const PreparedImeSession& prepared);
// Trims, upper-cases ASCII letters and adds braces when missing.
std::string normalize_profile_guid_text(std::string_view text);
// The GUID in braced upper-case form, or "missing {label} in saved IME profile" / "invalid GUID {text}: {why}".
TextOrError parse_saved_profile_guid(std::string_view label, const std::optional<std::string>& text);

enum class WindowsImeState { Installed, NotInstalled, RegistrationBroken, NotWindows };
std::string_view windows_ime_state_name(WindowsImeState state);

struct WindowsImeStatus {
    WindowsImeState state = WindowsImeState::NotInstalled;
    bool usingTsfBackend = false;
    std::string message;
    std::optional<std::string> dllPath;
    bool operator==(const WindowsImeStatus&) const = default;
};

WindowsImeStatus windows_ime_status(platform::Registry& registry);
TextStatus apply_ime_keyboard_list_visibility(platform::Registry& registry, platform::InputProfiles& tsf, bool show,
                                              prefs::WindowsInsertionMode mode);

}  // namespace qm::insertion
