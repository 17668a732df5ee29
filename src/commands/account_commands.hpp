#pragma once
// The account commands of the main window's page: get_commercial_device_id, get_commercial_session_status and
// describe_account_error (the account service's text of a failure as the user reads it), synchronous, and
// sync_commercial_session (asynchronous), which stores or removes the session the page signed in with and then
// runs the knowledge step of a sign-in.
#include <memory>

#include "account/sign_in_knowledge.hpp"
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_account_commands(CommandTable& table,
                          std::shared_ptr<account::SignInKnowledgeSync> knowledge =
                              std::make_shared<account::UnavailableSignInKnowledgeSync>());

}  // namespace qm::commands
