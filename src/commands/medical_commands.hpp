#pragma once
// The page commands of the medical workspace: cases, memos and to-dos, voice action keywords, face-advice projects
// and templates, industry packs and the knowledge folders, knowledge documents and file import.
//
// The commands work on the `medical::Workspace` registered as shared state of the application (one is made from
// the application handle and registered at the first call when none is). The knowledge-document commands
// synchronise through the given account side, else through a `medical::KnowledgeSyncAccount` registered as shared
// state; without either they keep the documents on this computer and say so.
#include <memory>

#include "commands/dispatcher.hpp"
#include "medical/knowledge_sync.hpp"

namespace qm::commands {

void add_medical_commands(CommandTable& table, std::shared_ptr<medical::KnowledgeSyncAccount> account = nullptr);

}  // namespace qm::commands
