#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <map>
#include <memory>
#include <mutex>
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
        for (const auto& raw : detail::generated_assets()) {
            std::string_view path(raw.path, raw.path_size);
            out.push_back(Asset{path, std::string_view(raw.data, raw.data_size), mime_for_path(path), true});
        }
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

std::optional<std::string_view> asset_content(const Asset& asset) {
    if (!asset.brotli) return asset.data;
    static std::mutex mutex;
    static std::map<const char*, std::unique_ptr<std::string>> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find(asset.data.data()); it != cache.end()) return std::string_view(*it->second);

    auto out = std::make_unique<std::string>();
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    size_t available_in = asset.data.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(asset.data.data());
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    uint8_t buffer[64 * 1024];
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t available_out = sizeof buffer;
        uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out->append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    std::string_view view(*out);
    cache.emplace(asset.data.data(), std::move(out));
    return view;
}

std::string with_boot_config(std::string_view html, std::string_view config_json) {
    std::string block = "<script id=\"qm-boot-config\" type=\"application/json\">";
    for (char c : config_json) {
        if (c == '<')
            block += "\\u003c";
        else
            block += c;
    }
    block += "</script>";
    std::string out(html);
    auto at = out.find("</head>");
    out.insert(at == std::string::npos ? 0 : at, block);
    return out;
}

}  // namespace qm::framework
