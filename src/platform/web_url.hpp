#pragma once
// The parts of a URL the program judges endpoints by, parsed as the WHATWG URL Standard's basic URL parser does
// for an absolute URL (no base): leading/trailing C0 controls and spaces and inner tabs/newlines are dropped, the
// scheme is lower-cased, special schemes (http, https, ws, wss, ftp, file) get their host parsed as a domain
// (percent-decoded, IDNA-mapped, lower-cased) or an IPv4 address in any of the legacy numeric forms (written back
// in dotted decimal), and IPv6 hosts are written back in their compressed form inside brackets.
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

struct WebUrl {
    std::string scheme;                // lower case, without ":"
    std::optional<std::string> host;   // serialized host; nullopt when the URL has none (mailto:, foo:/x)
    std::optional<unsigned> port;
};

// nullopt when the text is not a valid absolute URL.
std::optional<WebUrl> parse_web_url(std::string_view text);

// "scheme://host" of a URL with a host, with ":port" when the text gives a port; nullopt when the text is not a
// valid absolute URL or names no host.
std::optional<std::string> web_origin(std::string_view text);

}  // namespace qm::platform
