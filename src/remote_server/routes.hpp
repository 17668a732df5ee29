#pragma once
// The routes of the phone server: the phone page with its script, style sheet and images (built into the
// program), the certificate downloads (the DER file and an iOS configuration profile carrying it) and the
// WebSocket entry "/ws". Paths match exactly (the query plays no part), GET and HEAD only.
#include <span>
#include <string>
#include <string_view>

namespace qm::remote {

struct PageAsset {
    std::string_view path;
    std::string_view content_type;
    std::string_view bytes;
};

// The built-in assets, the page first ("/"), generated at build time from ui/remote.
std::span<const PageAsset> phone_page_assets();

struct RouteResponse {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    bool allow_get_head = false;  // a 405 names GET and HEAD in Allow
    bool websocket = false;       // the target is "/ws": the caller upgrades it
};

struct RouteContext {
    std::string_view locale;     // the page's language code
    std::string_view cert_der;   // the certificate of this server run
};

// The answer to a request; `head` gives the headers of GET without the body (the caller sends the GET length).
RouteResponse route_request(std::string_view method, std::string_view target, const RouteContext& context);

std::string base64_encode(std::string_view bytes);
std::string mobileconfig_profile(std::string_view cert_der);
// The page with every "%%WL_LANG%%" replaced by the locale.
std::string phone_page_for_locale(std::string_view locale);

}  // namespace qm::remote
