#pragma once
// Registers the credential commands of the settings pages with the command table: set_credential,
// read_credential, get_credentials and set_active_llm_provider (synchronous) and set_active_asr_provider
// (asynchronous, with the shared Coordinator registered as state `coord`).
#include "commands/dispatcher.hpp"

namespace qm::commands {

// Without the Codex CLI sign-in reader in this build, the Codex provider never counts as configured.
bool codex_sign_in_not_available();

void add_credential_commands(CommandTable& table);

}  // namespace qm::commands
