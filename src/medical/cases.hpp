#pragma once
// The case library: "案例库/cases.json" and the "images" folder inside the knowledge root.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/store_json/store_file.hpp"
#include "medical/workspace.hpp"

namespace qm::medical {

inline constexpr std::string_view kCaseLibraryFolder = "案例库";
inline constexpr std::string_view kCaseImagesFolder = "images";
inline constexpr std::string_view kCasesFileName = "cases.json";

struct MedicalCaseItem {
    std::string id;
    std::string title;
    std::string description;
    std::string image_path;  // "imagePath": the full path of the library's own copy of the picture
    bool enabled = true;
    std::int64_t sort_order = 0;
    std::string created_at;
    bool operator==(const MedicalCaseItem&) const = default;
};

json::Result<MedicalCaseItem> read_case(json::Reader& r);
void write_case(json::Writer& w, const MedicalCaseItem& item);
const StoreCodec<std::vector<MedicalCaseItem>>& cases_codec();
// The compact JSON array the commands answer.
std::string cases_json(const std::vector<MedicalCaseItem>& cases);

Result<fs::path> case_library_dir(const Workspace& ws);
Result<fs::path> case_library_file_path(const Workspace& ws);

// Sorted stably by sortOrder (signed) and renumbered 0..n-1; the file is not rewritten.
Result<std::vector<MedicalCaseItem>> load_medical_cases(const Workspace& ws);
// Creates the images folder, then writes the list as given.
TextStatus save_medical_cases(const Workspace& ws, const std::vector<MedicalCaseItem>& cases);
Result<std::vector<MedicalCaseItem>> load_enabled_medical_cases(const Workspace& ws);

// Trimmed title and description, or "请填写案例标题。" / "请填写案例描述，方便按客户诉求准确匹配。" /
// "案例标题最多 100 字，描述最多 1000 字。".
Result<std::pair<std::string, std::string>> validate_case_text(std::string_view title, std::string_view description);

// The canonical path of a stored image when it is a regular file inside the current images folder.
Result<fs::path> resolve_case_image_path(const Workspace& ws, const std::string& image_path);

inline constexpr std::string_view kCaseImageSaveFailed = "保存案例图片失败：";

}  // namespace qm::medical
