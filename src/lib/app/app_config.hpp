#pragma once
// The application's configuration: identity, the declared windows, the content-security policy of the pages,
// the window permissions and the update feed.
#include <string>

#include "framework/app.hpp"
#include "framework/plugins.hpp"

namespace qm::shell {

inline constexpr const char* kProductName = "青禾智语输入法";
inline constexpr const char* kVersion = "1.0.54";
inline constexpr const char* kIdentifier = "com.tarnwick.quillmate";
inline constexpr const char* kBundleDescription = "Medical aesthetic consultant voice input assistant";
inline constexpr const char* kUpdateFeedPath = "/updates/ferncast/latest-{{target}}-{{arch}}.json";

// Values of the build (set with -DQM_ACCOUNT_SERVICE_HOST=... and -DQM_UPDATE_PUBKEY=... at configure time).
std::string account_service_host();
std::string update_public_key();

framework::Icon application_icon();

// The account service's base address as the pages use it: the program's own (FERNCAST_API_BASE or the built-in
// address) without trailing slashes.
std::string page_account_base();
// The pages' boot configuration: {"accountApiBase": <page_account_base()>}.
std::string page_boot_config();

// The two declared windows: `main` (1240 x 800, min 980 x 640) and `capsule` (220 x 110, frameless,
// transparent, always on top, not in the task bar, not focused when created); both hidden.
std::vector<framework::WindowConfig> declared_windows();

// One permission set for the windows capsule, main and qa.
std::vector<framework::PermissionSet> window_permissions();

framework::UpdaterConfig updater_config();

// The whole configuration as the framework reads it.
framework::AppConfig make_app_config();

}  // namespace qm::shell
