#pragma once
// Command-line switches that remote-control the running program, and their parsing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

enum class CliIntent { ToggleDictation, ToggleQa, CancelDictation };

// The intent's name as log lines write it: "ToggleDictation", "ToggleQa", "CancelDictation".
std::string_view cli_intent_name(CliIntent intent);

// The first argument after the program path that is exactly one of "--toggle-dictation", "--toggle-qa",
// "--cancel-dictation", "--cancel" decides the intent; all other arguments are skipped.
std::optional<CliIntent> parse_cli_intent(const std::vector<std::string>& args);

}  // namespace qm::shell
