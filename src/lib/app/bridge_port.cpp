#include "lib/app/bridge_port.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "core/atomic_file.hpp"
#include "platform/known_folders.hpp"

namespace qm::shell {

namespace {
// Below this the ports belong to the system; the bridge never asks for one of them.
constexpr unsigned kLowestPort = 1024;
}  // namespace

std::optional<std::filesystem::path> bridge_port_file() {
    auto roaming = platform::roaming_app_data();
    if (!roaming) return std::nullopt;
    return *roaming / "Quillmate" / std::string(kBridgePortFileName);
}

std::optional<std::uint16_t> load_bridge_port(const std::filesystem::path& file) {
    auto bytes = read_file_bytes(file);
    if (!bytes) return std::nullopt;
    auto value = nlohmann::json::parse(*bytes, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("port");
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    auto port = it->get<std::uint64_t>();
    if (port < kLowestPort || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

bool store_bridge_port(const std::filesystem::path& file, std::uint16_t port) {
    std::error_code ec;
    create_private_dirs(file.parent_path(), ec);
    nlohmann::json value = {{"port", port}};
    return static_cast<bool>(write_file_atomically(file, value.dump(2) + "\n"));
}

std::optional<std::uint16_t> origin_port(std::string_view origin) {
    auto colon = origin.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    unsigned port = 0;
    auto digits = origin.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

}  // namespace qm::shell
