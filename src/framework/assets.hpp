#pragma once
// Page assets served by the bridge. The program's assets are embedded at build time, brotli-compressed, from the
// built pages and the bridge module (see embedded_assets()); tests may hand their own table to AppConfig::assets.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::framework {

struct Asset {
    std::string_view path;  // "/index.html", "/bridge/qm-bridge.js"
    std::string_view data;  // the file, or its brotli-compressed form when `brotli` is set
    std::string_view mime;  // "text/html; charset=utf-8", ...
    bool brotli = false;
};

// The assets embedded into this program at build time (brotli-compressed).
std::span<const Asset> embedded_assets();

// The asset at this path; a path not in the table falls back to path + ".html", then to "/index.html". Null when
// the table has neither.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);

// The file content of an asset, decompressed when it is stored compressed (once per asset and process; the
// answer stays valid for the life of the process). Empty when a compressed asset does not decode.
std::optional<std::string_view> asset_content(const Asset& asset);

// The boot configuration of the pages, placed into every HTML page the bridge serves as a JSON data block
// (`<script id="qm-boot-config" type="application/json">`) just before "</head>". "<" in the JSON is escaped, so
// no value can close the block.
std::string with_boot_config(std::string_view html, std::string_view config_json);

// The content type for a file name by its extension ("application/octet-stream" when unknown).
std::string_view mime_for_path(std::string_view path);

}  // namespace qm::framework
