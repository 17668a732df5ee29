#pragma once
// The hot-word and correction-rule commands of the pages beside add_vocab and list_vocab: set_vocab_enabled,
// remove_vocab, list_correction_rules, add_correction_rule, set_correction_rule_enabled and
// remove_correction_rule. Each is a synchronous call over the Coordinator's store.
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_vocabulary_commands(CommandTable& table);

}  // namespace qm::commands
