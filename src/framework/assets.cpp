#include "framework/assets.hpp"

#include <string>
#include <vector>

#include "framework/embedded_assets_table.hpp"

namespace qm::framework {

std::string_view mime_for_path(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "json" || ext == "map") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "ttf") return "font/ttf";
    if (ext == "txt") return "text/plain; charset=utf-8";
    if (ext == "wasm") return "application/wasm";
    return "application/octet-stream";
}

std::span<const Asset> embedded_assets() {
    static const std::vector<Asset> table = [] {
        std::vector<Asset> out;
        for (const auto& raw : detail::generated_assets())
            out.push_back(Asset{raw.path, raw.data, mime_for_path(raw.path)});
        return out;
    }();
    return table;
}

const Asset* find_asset(std::span<const Asset> assets, std::string_view path) {
    auto lookup = [&](std::string_view p) -> const Asset* {
        for (const auto& a : assets)
            if (a.path == p) return &a;
        return nullptr;
    };
    if (path.empty() || path == "/") path = "/index.html";
    if (auto* a = lookup(path)) return a;
    std::string with_html = std::string(path) + ".html";
    if (auto* a = lookup(with_html)) return a;
    return lookup("/index.html");
}

}  // namespace qm::framework
