#include "remote_server/routes.hpp"

namespace qm::remote {

namespace {

constexpr std::string_view kLangPlaceholder = "%%WL_LANG%%";

std::string_view path_of(std::string_view target) {
    auto cut = target.find('?');
    return cut == std::string_view::npos ? target : target.substr(0, cut);
}

const PageAsset* find_asset(std::string_view path) {
    for (const auto& asset : phone_page_assets())
        if (asset.path == path) return &asset;
    return nullptr;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string mobileconfig_profile(std::string_view cert_der) {
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    out += "<plist version=\"1.0\"><dict>";
    out += "<key>PayloadContent</key><array><dict>";
    out += "<key>PayloadCertificateFileName</key><string>wordlark.cer</string>";
    out += "<key>PayloadContent</key><data>" + base64_encode(cert_der) + "</data>";
    out += "<key>PayloadType</key><string>com.apple.security.root</string>";
    out += "<key>PayloadIdentifier</key><string>com.wordlark.remote-input.cert</string>";
    out += "<key>PayloadUUID</key><string>A1B2C3D4-0001-4000-8000-000000000001</string>";
    out += "<key>PayloadVersion</key><integer>1</integer>";
    out += "<key>PayloadDisplayName</key><string>青禾智语输入法 Remote Input Certificate</string>";
    out += "</dict></array>";
    out += "<key>PayloadDisplayName</key><string>青禾智语输入法 Remote Input</string>";
    out += "<key>PayloadIdentifier</key><string>com.wordlark.remote-input</string>";
    out += "<key>PayloadType</key><string>Configuration</string>";
    out += "<key>PayloadUUID</key><string>A1B2C3D4-0002-4000-8000-000000000002</string>";
    out += "<key>PayloadVersion</key><integer>1</integer>";
    out += "</dict></plist>";
    return out;
}

std::string phone_page_for_locale(std::string_view locale) {
    const PageAsset* page = find_asset("/");
    std::string out(page ? page->bytes : std::string_view());
    for (std::size_t at = out.find(kLangPlaceholder); at != std::string::npos;
         at = out.find(kLangPlaceholder, at + locale.size()))
        out.replace(at, kLangPlaceholder.size(), locale);
    return out;
}

RouteResponse route_request(std::string_view method, std::string_view target, const RouteContext& context) {
    RouteResponse res;
    const std::string_view path = path_of(target);
    const PageAsset* asset = find_asset(path);
    const bool known = asset || path == "/cert.cer" || path == "/cert.mobileconfig" || path == "/ws";
    if (!known) {
        res.status = 404;
        return res;
    }
    if (method != "GET" && method != "HEAD") {
        res.status = 405;
        res.allow_get_head = true;
        return res;
    }
    if (path == "/ws") {
        res.websocket = true;
        return res;
    }
    if (path == "/") {
        res.content_type = std::string(asset->content_type);
        res.body = phone_page_for_locale(context.locale);
    } else if (asset) {
        res.content_type = std::string(asset->content_type);
        res.body = std::string(asset->bytes);
    } else if (path == "/cert.cer") {
        res.content_type = "application/x-x509-ca-cert";
        res.body = std::string(context.cert_der);
    } else {
        res.content_type = "application/x-apple-aspen-config";
        res.body = mobileconfig_profile(context.cert_der);
    }
    return res;
}

}  // namespace qm::remote
