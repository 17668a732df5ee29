#pragma once
// The voice action keywords ("行为关键词.json" in the workspace folder): the four built-in actions, whose trigger
// phrases and on/off switch the user may change.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "medical/workspace.hpp"

namespace qm::medical {

inline constexpr std::string_view kActionKeywordsFileName = "行为关键词.json";

struct MedicalActionKeyword {
    std::string id;
    std::string action;
    std::string name;
    std::string description;
    std::vector<std::string> keywords;
    bool enabled = true;
    bool operator==(const MedicalActionKeyword&) const = default;
};

std::vector<MedicalActionKeyword> default_action_keywords();
// Always the four built-in entries in order; a saved entry (matched by action, else id) gives enabled and, when
// not empty, its keywords.
std::vector<MedicalActionKeyword> merge_action_keywords(std::vector<MedicalActionKeyword> saved);
// Writes the list by the store save procedure.
TextStatus save_action_keywords(const fs::path& path, const std::vector<MedicalActionKeyword>& list);
// Reads, merges and returns the list under the file's lock. The merged list is written back only when it differs
// from the file; a failed write-back is logged as a warning and the merged list is still returned.
Result<std::vector<MedicalActionKeyword>> load_action_keywords(const Workspace& ws);
// Merges the submitted list, saves it and returns the list read back, all under the file's lock.
Result<std::vector<MedicalActionKeyword>> save_submitted_action_keywords(const Workspace& ws,
                                                                         std::vector<MedicalActionKeyword> items);

std::string action_keywords_json(const std::vector<MedicalActionKeyword>& list);
Result<std::vector<MedicalActionKeyword>> action_keywords_from_value(const nlohmann::json& value);

}  // namespace qm::medical
