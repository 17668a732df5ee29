#pragma once
// Page assets served by the bridge. The program's assets are embedded at build time from folders of ui/ into a
// generated table (see embedded_assets()); tests may hand their own table to AppConfig::assets.
#include <span>
#include <string_view>

namespace qm::framework {

struct Asset {
    std::string_view path;  // "/index.html", "/bridge/qm-bridge.js"
    std::string_view data;
    std::string_view mime;  // "text/html; charset=utf-8", ...
};

// The assets embedded into this program at build time.
std::span<const Asset> embedded_assets();

// The asset at this path; a path not in the table falls back to path + ".html", then to "/index.html". Null when
// the table has neither.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);

// The content type for a file name by its extension ("application/octet-stream" when unknown).
std::string_view mime_for_path(std::string_view path);

}  // namespace qm::framework
