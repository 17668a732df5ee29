#pragma once
// Routing of a page's call: the application's own commands go to the invoke handler on the main thread; the
// framework's facility calls ("plugin:<group>|<operation>") are checked against the window permissions first.
#include <functional>
#include <string>

#include "framework/app.hpp"

namespace qm::framework {

void dispatch_page_call(AppHandle app, const std::string& label, std::string command, std::string args_json,
                        std::function<void(bool ok, std::string text)> reply);

// The facility group of a framework call ("plugin:window|show" -> Windows), or none for an unknown call.
std::optional<PermissionGroup> facility_group(std::string_view command);
// True when a permission set covering `label` opens `group`.
bool window_may_use(const AppConfig& config, std::string_view label, PermissionGroup group);

}  // namespace qm::framework
