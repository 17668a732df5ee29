#include "medical/cases.hpp"

#include <algorithm>

#include "core/private_files.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"

namespace qm::store_json {

template <>
struct RecordFields<medical::MedicalCaseItem> {
    static constexpr std::string_view name = "MedicalCaseItem";
    template <class Record, class Visit>
    static void each(Record& c, Visit&& field) {
        field("id", c.id);
        field("title", c.title);
        field("description", c.description);
        field("imagePath", c.image_path);
        field(Field("enabled").or_default(), c.enabled);
        field(Field("sortOrder").or_default(), c.sort_order);
        field("createdAt", c.created_at);
    }
};

}  // namespace qm::store_json

namespace qm::medical {

using namespace qm::text;

namespace {

constexpr std::string_view kTitleEmpty = "请填写案例标题。";
constexpr std::string_view kDescriptionEmpty = "请填写案例描述，方便按客户诉求准确匹配。";
constexpr std::string_view kTextTooLong = "案例标题最多 100 字，描述最多 1000 字。";
constexpr std::string_view kImageDirUnavailable = "案例图片目录不可用：";
constexpr std::string_view kImageUnavailable = "案例图片不可用：";
constexpr std::string_view kImageUnsafe = "案例图片路径不安全或文件不存在，请重新上传。";

void sort_and_renumber(std::vector<MedicalCaseItem>& cases) {
    std::stable_sort(cases.begin(), cases.end(),
                     [](const MedicalCaseItem& a, const MedicalCaseItem& b) { return a.sort_order < b.sort_order; });
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i].sort_order = static_cast<std::int64_t>(i);
}

bool inside(const fs::path& folder, const fs::path& file) {
    auto f = folder.begin(), fe = folder.end();
    auto p = file.begin(), pe = file.end();
    for (; f != fe; ++f, ++p) {
        if (p == pe || *p != *f) return false;
    }
    return p != pe;  // the folder itself does not count
}

}  // namespace

json::Result<MedicalCaseItem> read_case(json::Reader& r) { return store_json::read_record<MedicalCaseItem>(r); }

void write_case(json::Writer& w, const MedicalCaseItem& c) { store_json::write_record(w, c); }

const StoreCodec<std::vector<MedicalCaseItem>>& cases_codec() {
    static const auto codec = list_codec<MedicalCaseItem>();
    return codec;
}

std::string cases_json(const std::vector<MedicalCaseItem>& cases) { return encode_compact(cases_codec(), cases); }

Result<fs::path> case_library_dir(const Workspace& ws) {
    auto root = ws.knowledge_root_dir();
    if (!root) return root;
    return *root / std::string(kCaseLibraryFolder);
}

Result<fs::path> case_library_file_path(const Workspace& ws) {
    auto dir = case_library_dir(ws);
    if (!dir) return dir;
    return *dir / std::string(kCasesFileName);
}

Result<std::vector<MedicalCaseItem>> load_medical_cases(const Workspace& ws) {
    auto path = case_library_file_path(ws);
    if (!path) return failure(path.error());
    auto cases = load_store_file(*path, cases_codec());
    if (!cases) return cases;
    sort_and_renumber(*cases);
    return cases;
}

TextStatus save_medical_cases(const Workspace& ws, const std::vector<MedicalCaseItem>& cases) {
    auto dir = case_library_dir(ws);
    if (!dir) return failure(dir.error());
    std::error_code ec;
    create_private_dirs(*dir / std::string(kCaseImagesFolder), ec);
    if (ec) return failure(os_error_text(ec));
    return save_store_file(*dir / std::string(kCasesFileName), cases_codec(), cases);
}

Result<std::vector<MedicalCaseItem>> load_enabled_medical_cases(const Workspace& ws) {
    auto cases = load_medical_cases(ws);
    if (!cases) return cases;
    std::erase_if(*cases, [](const MedicalCaseItem& c) { return !c.enabled; });
    return cases;
}

Result<std::pair<std::string, std::string>> validate_case_text(std::string_view title, std::string_view description) {
    auto t = trim(title);
    auto d = trim(description);
    if (t.empty()) return failure(std::string(kTitleEmpty));
    if (d.empty()) return failure(std::string(kDescriptionEmpty));
    if (utf::count_scalars(t) > 100 || utf::count_scalars(d) > 1000) return failure(std::string(kTextTooLong));
    return std::pair<std::string, std::string>(std::string(t), std::string(d));
}

Result<fs::path> resolve_case_image_path(const Workspace& ws, const std::string& image_path) {
    auto dir = case_library_dir(ws);
    if (!dir) return failure(dir.error());
    std::error_code ec;
    fs::path folder = fs::canonical(*dir / std::string(kCaseImagesFolder), ec);
    if (ec) return failure(std::string(kImageDirUnavailable) + os_error_text(ec));
    fs::path file = fs::canonical(fs::path(image_path), ec);
    if (ec) return failure(std::string(kImageUnavailable) + os_error_text(ec));
    if (inside(folder, file)) {
        auto status = fs::symlink_status(file, ec);
        if (!ec && fs::is_regular_file(status)) return file;
    }
    return failure(std::string(kImageUnsafe));
}

void rebase_copied_case_images(const fs::path& shared_root, const fs::path& copy_root, const fs::path& account_root) {
    const fs::path file = copy_root / std::string(kCaseLibraryFolder) / std::string(kCasesFileName);
    auto cases = load_store_file(file, cases_codec());
    if (!cases || cases->empty()) return;
    const fs::path old_images = shared_root / std::string(kCaseLibraryFolder) / std::string(kCaseImagesFolder);
    const fs::path new_images = account_root / std::string(kCaseLibraryFolder) / std::string(kCaseImagesFolder);
    bool changed = false;
    for (auto& c : *cases) {
        fs::path stored(c.image_path);
        if (stored.parent_path().lexically_normal() != old_images.lexically_normal()) continue;
        c.image_path = utf::sanitize_utf8((new_images / stored.filename()).string());
        changed = true;
    }
    if (changed) (void)save_store_file(file, cases_codec(), *cases);
}

}  // namespace qm::medical
