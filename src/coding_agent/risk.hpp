#pragma once
// The risky command an agent's answer says it was stopped from running: the answer names a block ("denied",
// "拒绝", ...) and one of the known destructive patterns, compared without regard to ASCII case.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm::agent {

// The risk pattern and its reason when `text` names both a block marker and a pattern; none otherwise.
std::optional<std::pair<std::string, std::string>> blocked_risk(std::string_view text);

}  // namespace qm::agent
