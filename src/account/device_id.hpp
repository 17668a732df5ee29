#pragma once
// This machine's device identifier for the account service: "windows_" and the SHA-256 of a fixed namespace and
// the machine's UUID, as 64 lower-case hex digits. The same machine always gives the same identifier. The service
// knows clients by the "windows" form; on Linux the machine UUID comes from the systemd machine id.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qm::account {

inline constexpr const char* kDeviceIdUnavailable = "暂时读不到本机设备标识，请重启软件后再试。";
// 38 ASCII characters mixed in front of the machine UUID.
inline constexpr std::string_view kDeviceIdNamespace = "quillmate.device-id.ferncast-namespace";
static_assert(kDeviceIdNamespace.size() == 38);

// Where the machine UUID is read, in order.
std::vector<std::filesystem::path> machine_id_files();

// The machine UUID in an identifier source's output: the first line that is not blank, trimmed and lower-cased
// (line feeds split lines; a carriage return before one is dropped; invalid UTF-8 is replaced). A bare 32-digit
// hex id is written in the hyphenated UUID form. Nothing when every line is blank.
std::optional<std::string> machine_uuid_from_output(std::string_view output);

// "windows_" + hex(SHA-256(namespace + uuid)).
std::string device_id_for_machine_uuid(std::string_view machine_uuid);

// The device identifier of this machine, read from the first readable file of `sources`; kDeviceIdUnavailable when
// none gives a machine UUID. Nothing is cached: every call reads again.
TextOrError commercial_device_id(const std::vector<std::filesystem::path>& sources);
TextOrError commercial_device_id();

}  // namespace qm::account
