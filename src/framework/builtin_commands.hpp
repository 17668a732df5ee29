#pragma once
// Routing of a page's call, on the page bridge's thread: the application's own commands go to the invoke handler
// there (it queues for the main thread what runs there); the framework's facility calls
// ("plugin:<group>|<operation>") are checked against the window permissions first and run on the main thread.
#include <functional>
#include <string>

#include "framework/app.hpp"
#include "framework/bridge_server.hpp"

namespace qm::framework {

void dispatch_page_call(AppHandle app, PageCall call);

// The facility group of a framework call ("plugin:window|show" -> Windows), or none for an unknown call.
std::optional<PermissionGroup> facility_group(std::string_view command);
// True when a permission set covering `label` opens `group`.
bool window_may_use(const AppConfig& config, std::string_view label, PermissionGroup group);

}  // namespace qm::framework
