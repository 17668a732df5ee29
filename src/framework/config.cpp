#include "framework/app.hpp"

namespace qm::framework {

std::string_view permission_group_name(PermissionGroup group) {
    switch (group) {
        case PermissionGroup::Application: return "application";
        case PermissionGroup::Events: return "events";
        case PermissionGroup::Images: return "images";
        case PermissionGroup::Menus: return "menus";
        case PermissionGroup::Paths: return "paths";
        case PermissionGroup::Resources: return "resources";
        case PermissionGroup::Tray: return "tray";
        case PermissionGroup::Webview: return "webview";
        case PermissionGroup::Windows: return "windows";
        case PermissionGroup::Shell: return "shell";
        case PermissionGroup::Dialogs: return "dialogs";
        case PermissionGroup::Autostart: return "autostart";
        case PermissionGroup::Updater: return "updater";
    }
    return "unknown";
}

std::vector<CspDirective> standard_csp(const CspHosts& hosts) {
    std::vector<std::string> connect = {"'self'", "ipc:", "http://ipc.localhost"};
    if (hosts.dev_server_port != 0) {
        std::string dev_port = std::to_string(hosts.dev_server_port);
        connect.push_back("http://localhost:" + dev_port);
        connect.push_back("ws://localhost:" + dev_port);
    }
    connect.push_back("https://" + hosts.account_service_host);
    return {
        {"connect-src", std::move(connect)},
        {"default-src", {"'self'", "customprotocol:", "asset:"}},
        {"font-src", {"'self'", "https://" + hosts.font_file_host}},
        {"form-action", {"'none'"}},
        {"frame-ancestors", {"'none'"}},
        {"img-src", {"'self'", "asset:", "http://asset.localhost", "blob:", "data:"}},
        {"object-src", {"'none'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'", "https://" + hosts.font_stylesheet_host}},
    };
}

std::string csp_header_text(const std::vector<CspDirective>& csp) {
    std::string out;
    for (const auto& d : csp) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

}  // namespace qm::framework
