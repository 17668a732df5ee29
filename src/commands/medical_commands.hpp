#pragma once
// The page commands of the medical workspace: cases, memos and to-dos, voice action keywords, face-advice projects
// and templates, industry packs and the knowledge folders, knowledge documents and file import.
//
// The commands work on the `medical::Workspace` registered as shared state of the application (one is made from
// the application handle and registered at the first call when none is). The knowledge-document commands
// synchronise through the `medical::KnowledgeSyncAccount` registered by the account code; without one they keep
// the documents on this computer and say so.
#include "commands/dispatcher.hpp"

namespace qm::commands {

void add_medical_commands(CommandTable& table);

}  // namespace qm::commands
