#pragma once
// Face advice: the recommended projects ("看脸建议推荐项目.json" in the workspace folder) and the templates (text
// files in the active pack's template folder).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "medical/workspace.hpp"

namespace qm::medical {

inline constexpr std::string_view kFaceProjectsFileName = "看脸建议推荐项目.json";

struct MedicalFaceProject {
    std::string id;
    std::string name;
    bool enabled = true;
    std::uint64_t sort_order = 0;
    bool operator==(const MedicalFaceProject&) const = default;
};

struct MedicalFaceTemplate {
    std::string id;
    std::string name;
    std::string body;
    bool operator==(const MedicalFaceTemplate&) const = default;
};

// SipHash-1-3 (zero key) over the UTF-8 bytes, each text followed by one 0xFF byte.
std::uint64_t siphash13_texts(std::initializer_list<std::string_view> texts);
// "project-" and 16 lower-case hexadecimal digits.
std::string face_project_id(std::string_view name);
// "custom-" and the lower-case hexadecimal digits without leading zeros.
std::string custom_template_id(std::string_view path_text, std::string_view name);

Result<std::vector<MedicalFaceProject>> validate_face_projects(std::vector<MedicalFaceProject> projects);
// The saved list (validated), or, while neither the file nor its backup exists, the list derived from the
// "main_projects" knowledge document.
Result<std::vector<MedicalFaceProject>> load_face_projects(const Workspace& ws);
// Validates, then writes the list as a JSON array.
Result<std::vector<MedicalFaceProject>> save_face_projects(const Workspace& ws,
                                                           std::vector<MedicalFaceProject> projects);
std::string face_projects_json(const std::vector<MedicalFaceProject>& projects);
// The command argument: objects with id and name required, enabled (default true) and sortOrder (default 0).
Result<std::vector<MedicalFaceProject>> face_projects_from_value(const nlohmann::json& value);

std::vector<MedicalFaceTemplate> default_face_templates(bool new_media);
bool has_template_extension(const fs::path& path);
std::string template_file_stem(std::string_view name);
Result<std::vector<MedicalFaceTemplate>> load_face_templates(const Workspace& ws);
// Writes every new template file first, then removes the old template files that the new set does not name.
Result<std::vector<MedicalFaceTemplate>> save_face_templates(const Workspace& ws,
                                                             const std::vector<MedicalFaceTemplate>& templates);
std::string face_templates_json(const std::vector<MedicalFaceTemplate>& templates);
Result<std::vector<MedicalFaceTemplate>> face_templates_from_value(const nlohmann::json& value);

}  // namespace qm::medical
