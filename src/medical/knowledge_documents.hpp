#pragma once
// The knowledge documents: the ten sections of the medical pack, one text file each.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "medical/workspace.hpp"

namespace qm::medical {

struct MedicalKnowledgeDocument {
    std::string id;
    std::string title;
    std::string description;
    std::string body;
    std::optional<std::int64_t> revision;
    std::optional<std::string> updated_at;
    bool operator==(const MedicalKnowledgeDocument&) const = default;
};

struct KnowledgeDocumentsResult {
    std::vector<MedicalKnowledgeDocument> documents;
    std::string sync_status;  // "synced", "local_only", "sync_failed"
    std::string message;
};

inline constexpr std::size_t kKnowledgeBodyLimit = 5000;

Result<std::vector<MedicalKnowledgeDocument>> load_knowledge_documents(const Workspace& ws);

// The lock of the knowledge documents of the current knowledge root. A load or save together with its exchange
// with the account's online knowledge base runs under it, so an answer to an older request never overwrites a
// newer save.
std::recursive_mutex& knowledge_documents_lock(const Workspace& ws);
// Checks every submitted body against the limit before writing any section, then writes the matching sections
// (trailing white space removed) and reads them back with the submitted revision and updatedAt.
Result<std::vector<MedicalKnowledgeDocument>> save_knowledge_documents(
    const Workspace& ws, const std::vector<MedicalKnowledgeDocument>& documents);

// Compact JSON: {"documents":[...],"syncStatus":...,"message":...}; absent revision / updatedAt left out.
std::string knowledge_documents_to_json(const KnowledgeDocumentsResult& result);
// A document object as the page submits it: id, title, description, body required; revision and updatedAt
// absent or null mean none. Error: the reason in the JSON reader's words.
Result<std::vector<MedicalKnowledgeDocument>> knowledge_documents_from_value(const nlohmann::json& value);

}  // namespace qm::medical
