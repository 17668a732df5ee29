#pragma once
// The port of the page bridge, kept in the settings folder so that the pages keep one origin from run to run (their
// stored sign-in and settings belong to that origin).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qm::shell {

inline constexpr std::string_view kBridgePortFileName = "page-bridge.json";

// The settings folder's port file.
std::optional<std::filesystem::path> bridge_port_file();
// The stored port, or none (no file, unreadable, or not a port a user program may bind).
std::optional<std::uint16_t> load_bridge_port(const std::filesystem::path& file);
// Stores the port; false when the file could not be written.
bool store_bridge_port(const std::filesystem::path& file, std::uint16_t port);
// The port of an origin "http://127.0.0.1:<port>", or none.
std::optional<std::uint16_t> origin_port(std::string_view origin);

}  // namespace qm::shell
