#pragma once
// The two industry packs (medical "medical_ip", the default, and new media "new_media_ip"), their knowledge folders
// with numbered sub-folders, readme, starter files and section files, and the active-pack file "当前行业包.json".
#include <span>
#include <string>
#include <string_view>

#include "medical/workspace.hpp"

namespace qm::medical {

inline constexpr std::string_view kMedicalPackId = "medical_ip";
inline constexpr std::string_view kNewMediaPackId = "new_media_ip";
inline constexpr std::string_view kActivePackFileName = "当前行业包.json";
inline constexpr std::string_view kNewMediaPackFolder = "行业包_新媒体IP";

struct IndustryPackInfo {
    std::string id, name, tagline, description, knowledge_note, generation_note;
    bool active = false;
};

struct KnowledgeRootInfo {
    std::string root;
    std::string active_pack_id;
    std::string active_pack_name;
};

// One section of a pack's section table: one text file of the pack folder.
struct MedicalKnowledgeSection {
    std::string_view id;
    std::string_view title;
    std::string_view hint;
    std::string_view file;  // relative path, "/"-separated
    std::string_view starter;
};

// The section's file inside a pack folder.
fs::path section_file_path(const fs::path& pack_folder, const MedicalKnowledgeSection& section);

std::span<const MedicalKnowledgeSection> medical_knowledge_sections();
std::span<const MedicalKnowledgeSection> new_media_knowledge_sections();

IndustryPackInfo industry_pack_info(bool new_media, bool active);
// True when "当前行业包.json" names the new-media pack; every failure means the medical pack.
bool load_active_industry_pack(const Workspace& ws);
Result<fs::path> prepare_industry_pack_folder(const Workspace& ws, bool new_media);
Result<fs::path> prepare_active_industry_pack_folder(const Workspace& ws);
TextStatus ensure_knowledge_section_files(const fs::path& pack_folder, bool new_media);
TextStatus write_if_missing(const fs::path& path, std::string_view text);
KnowledgeRootInfo knowledge_root_info(const fs::path& folder, bool new_media);

// The name of the pack's second numbered folder (where imported material goes) and its template folder.
std::string_view pack_section_folder(bool new_media, int number);

// Compact JSON of the records as the pages receive them.
std::string industry_packs_json(bool new_media_active);
std::string knowledge_root_info_json(const KnowledgeRootInfo& info);

// Writes "当前行业包.json" ({"activePackId": ...}) in the knowledge root by the store save procedure.
TextStatus save_active_industry_pack(const Workspace& ws, bool new_media);

}  // namespace qm::medical
