#pragma once
// Whether the program may use the microphone (the system's privacy switches, then a short capture on the default
// input device), and the list of input devices for the settings page.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/audio_capture.hpp"
#include "platform/registry_values.hpp"

namespace qm::recording {

enum class PermissionStatus { Granted, Denied, NotDetermined, Restricted, NotApplicable };
// "granted", "denied", "notDetermined", "restricted", "notApplicable".
std::string_view permission_status_text(PermissionStatus status);

// The consent keys in the order they are read; the fourth names the running executable (its path with every
// backslash as "#") and is left out when no path is given.
std::vector<std::string> microphone_consent_keys(const std::optional<std::string>& executable_path);

// True when one of the consent keys holds "Value" = "deny" (ASCII case ignored).
bool microphone_consent_from_registry(platform::RegistryValues& registry,
                                      const std::optional<std::string>& executable_path);
// The same with this process's registry and executable.
bool microphone_consent_denied();

struct ProbeOptions {
    std::shared_ptr<platform::AudioHost> host;
    std::shared_ptr<platform::RegistryValues> registry;
    std::shared_ptr<Clock> clock;
};
// Privacy switches, then 120 ms of capture on the default input device. Never fails.
PermissionStatus probe_microphone_access(ProbeOptions options = {});

struct MicrophoneDevice {
    std::string name;
    bool is_default = false;
};
TextResult<std::vector<MicrophoneDevice>> list_microphone_devices(std::shared_ptr<platform::AudioHost> host = {});

}  // namespace qm::recording
