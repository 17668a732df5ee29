#include "lib/app/app_config.hpp"
#include "lib/app/bridge_port.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "account/account_api.hpp"
#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "core/utf.hpp"
#include "framework/event_names.hpp"
#include "platform/web_url.hpp"

#ifndef QM_ACCOUNT_SERVICE_HOST
#define QM_ACCOUNT_SERVICE_HOST "account.quillmate.invalid"
#endif
#ifndef QM_UPDATE_PUBKEY
#define QM_UPDATE_PUBKEY ""
#endif

namespace qm::shell {

std::string account_service_host() { return QM_ACCOUNT_SERVICE_HOST; }
std::string update_public_key() { return QM_UPDATE_PUBKEY; }

std::string page_account_base() {
    std::string base = account::account_api_base();
    while (base.ends_with('/')) base.pop_back();
    return base;
}

std::string page_boot_config() {
    nlohmann::json config = {{"accountApiBase", page_account_base()}};
    return config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<framework::WindowConfig> declared_windows() {
    framework::WindowConfig main;
    main.label = std::string(window::kMain);
    main.url = "index.html";
    main.title = kProductName;
    main.size = {1240, 800};
    main.min_size = framework::LogicalSize{980, 640};
    main.resizable = main.maximizable = main.minimizable = main.closable = true;
    main.decorations = true;
    main.transparent = false;
    main.always_on_top = false;
    main.skip_taskbar = false;
    main.focus = true;
    main.visible = false;

    framework::WindowConfig capsule;
    capsule.label = std::string(window::kCapsule);
    capsule.url = "index.html?window=capsule";
    capsule.title = utf::utf16_to_utf8(coord::kCapsuleNativeTitle);
    capsule.size = {220, 110};
    capsule.resizable = false;
    capsule.maximizable = false;
    capsule.decorations = false;
    capsule.transparent = true;
    capsule.always_on_top = true;
    capsule.skip_taskbar = true;
    capsule.focus = false;
    capsule.visible = false;
    return {main, capsule};
}

std::vector<framework::PermissionSet> window_permissions() {
    using G = framework::PermissionGroup;
    framework::PermissionSet set;
    set.identifier = "default";
    set.windows = {std::string(window::kCapsule), std::string(window::kMain), std::string(window::kQa)};
    set.groups = {G::Application, G::Events, G::Images, G::Menus,   G::Paths,     G::Resources, G::Tray,
                  G::Webview,     G::Windows, G::Shell, G::Dialogs, G::Autostart, G::Updater};
    return {set};
}

framework::UpdaterConfig updater_config() {
    framework::UpdaterConfig config;
    config.endpoints = {"https://" + account_service_host() + kUpdateFeedPath};
    config.pubkey = update_public_key();
    return config;
}

framework::AppConfig make_app_config() {
    framework::AppConfig config;
    config.product_name = kProductName;
    config.version = kVersion;
    config.identifier = kIdentifier;
    config.windows = declared_windows();
    framework::CspHosts hosts;
    hosts.account_service_host = account_service_host();
    hosts.font_stylesheet_host = "fonts.googleapis.com";
    hosts.font_file_host = "fonts.gstatic.com";
    config.csp = framework::standard_csp(hosts);
    // The pages call the account service themselves: its origin joins connect-src.
    const auto origin = platform::web_origin(page_account_base());
    const bool plain = origin && origin->find_first_of(" ;,'\"") == std::string::npos;
    for (auto& d : config.csp) {
        if (d.name != "connect-src" || !plain) continue;
        if (std::find(d.sources.begin(), d.sources.end(), *origin) == d.sources.end()) d.sources.push_back(*origin);
    }
    config.page_boot_config = page_boot_config();
    config.permissions = window_permissions();
    config.default_window_icon = application_icon();
    config.allow_display = true;
    // The pages keep the origin of the last run, so that their stored sign-in stays theirs.
    if (auto file = bridge_port_file())
        if (auto port = load_bridge_port(*file)) config.bridge_port = *port;
    return config;
}

}  // namespace qm::shell
