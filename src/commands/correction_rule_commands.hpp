#pragma once
// The correction-rule commands of the pages: list_correction_rules, add_correction_rule,
// set_correction_rule_enabled and remove_correction_rule, each a synchronous call over the Coordinator's store.
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_correction_rule_commands(CommandTable& table);

}  // namespace qm::commands
