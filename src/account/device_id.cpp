#include "account/device_id.hpp"

#include <openssl/evp.h>

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"

namespace qm::account {

std::vector<std::filesystem::path> machine_id_files() {
    return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

std::optional<std::string> machine_uuid_from_output(std::string_view output) {
    const std::string decoded = utf::sanitize_utf8(output);
    for (std::string_view line : text::split(decoded, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string_view trimmed = text::trim(line);
        if (trimmed.empty()) continue;
        std::string uuid = text::ascii_lower(trimmed);
        if (uuid.size() == 32 && uuid.find_first_not_of("0123456789abcdef") == std::string::npos) {
            uuid = uuid.substr(0, 8) + "-" + uuid.substr(8, 4) + "-" + uuid.substr(12, 4) + "-" + uuid.substr(16, 4) +
                   "-" + uuid.substr(20);
        }
        return uuid;
    }
    return std::nullopt;
}

std::string device_id_for_machine_uuid(std::string_view machine_uuid) {
    std::string input(kDeviceIdNamespace);
    input.append(machine_uuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "windows_";
    for (unsigned int i = 0; i < length; ++i) {
        id.push_back(kHex[digest[i] >> 4]);
        id.push_back(kHex[digest[i] & 0x0f]);
    }
    return id;
}

TextOrError commercial_device_id(const std::vector<std::filesystem::path>& sources) {
    for (const auto& source : sources) {
        auto bytes = read_file_bytes(source);
        if (!bytes) continue;
        if (auto uuid = machine_uuid_from_output(*bytes)) return device_id_for_machine_uuid(*uuid);
    }
    return std::unexpected(std::string(kDeviceIdUnavailable));
}

TextOrError commercial_device_id() { return commercial_device_id(machine_id_files()); }

}  // namespace qm::account
