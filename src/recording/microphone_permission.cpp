#include "recording/microphone_permission.hpp"

#include <unistd.h>

#include <array>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "recording/recorder.hpp"

namespace qm::recording {

using namespace qm::text;

std::string_view permission_status_text(PermissionStatus status) {
    switch (status) {
        case PermissionStatus::Granted: return "granted";
        case PermissionStatus::Denied: return "denied";
        case PermissionStatus::NotDetermined: return "notDetermined";
        case PermissionStatus::Restricted: return "restricted";
        case PermissionStatus::NotApplicable: return "notApplicable";
    }
    return "notDetermined";
}

namespace {
constexpr std::string_view kConsentKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
constexpr std::string_view kMachineConsentKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";

std::optional<std::string> executable_path() {
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return std::nullopt;
    std::string p(buf.data(), static_cast<std::size_t>(n));
    if (!utf::is_valid_utf8(p)) return std::nullopt;
    return p;
}
}  // namespace

std::vector<std::string> microphone_consent_keys(const std::optional<std::string>& exe) {
    std::vector<std::string> keys = {"HKCU\\" + std::string(kConsentKey),
                                     "HKCU\\" + std::string(kConsentKey) + "\\NonPackaged",
                                     "HKLM\\" + std::string(kMachineConsentKey)};
    if (exe) keys.push_back("HKCU\\" + std::string(kConsentKey) + "\\NonPackaged\\" + replace_all(*exe, "\\", "#"));
    return keys;
}

bool microphone_consent_from_registry(platform::RegistryValues& registry, const std::optional<std::string>& exe) {
    for (const auto& key : microphone_consent_keys(exe)) {
        const auto slash = key.find('\\');
        const std::string hive = key.substr(0, slash);
        if (hive != "HKCU" && hive != "HKLM") continue;
        auto value = registry.read_string(key, "Value");
        if (value && value->size() == 4 && equals_ignore_ascii_case(*value, "deny")) return true;
    }
    return false;
}

bool microphone_consent_denied() {
    auto registry = platform::default_registry_values();
    return microphone_consent_from_registry(*registry, executable_path());
}

namespace {
PermissionStatus map_probe_error(const std::string& description) {
    log::warn("[mic] input probe failed: {}", description);
    const std::string lower = ascii_lower(description);
    for (const char* word : {"denied", "permission", "authoriz", "access"})
        if (lower.find(word) != std::string::npos) return PermissionStatus::Denied;
    return PermissionStatus::NotDetermined;
}
}  // namespace

PermissionStatus probe_microphone_access(ProbeOptions options) {
    auto host = options.host ? options.host : platform::default_audio_host();
    auto registry = options.registry ? options.registry : platform::default_registry_values();
    auto clock = options.clock ? options.clock : system_clock();
    if (microphone_consent_from_registry(*registry, executable_path())) {
        log::warn("[mic] Windows microphone privacy registry is denied");
        return PermissionStatus::Denied;
    }
    auto device = host->default_input_device();
    if (!device) {
        log::warn("[mic] no default input device");
        return PermissionStatus::Denied;
    }
    auto config = device->default_input_config();
    if (!config) return map_probe_error(config.error().message());
    if (config->format == platform::SampleFormat::F64)
        return map_probe_error("unsupported sample format: " +
                               std::string(platform::sample_format_name(config->format)));
    auto stream = device->build_input_stream(
        *config, [](const void*, std::size_t) {},
        [](const std::string& description) { log::warn("[mic] probe stream error: {}", description); });
    if (!stream) return map_probe_error(stream.error().message());
    if (auto played = (*stream)->play(); !played) return map_probe_error(played.error().message());
    clock->sleep_for(std::chrono::milliseconds(120));
    stream->reset();
    return PermissionStatus::Granted;
}

TextResult<std::vector<MicrophoneDevice>> list_microphone_devices(std::shared_ptr<platform::AudioHost> host) {
    if (!host) host = platform::default_audio_host();
    std::optional<std::string> default_name;
    if (auto d = host->default_input_device()) {
        if (auto n = d->name()) default_name = *n;
    }
    auto devices = host->input_devices();
    if (!devices)
        return std::unexpected(RecorderError{RecorderError::Kind::Engine, "input_devices: " + devices.error().message()}
                                   .message());
    std::vector<MicrophoneDevice> out;
    for (const auto& d : *devices) {
        auto name = d->name();
        if (!name) {
            log::warn("[recorder] failed to read input device name: {}", name.error().message());
            continue;
        }
        out.push_back({*name, default_name && *default_name == *name});
    }
    return out;
}

}  // namespace qm::recording
