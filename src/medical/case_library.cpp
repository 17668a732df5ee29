#include "medical/case_library.hpp"

#include <algorithm>
#include <mutex>
#include <span>

#include "core/atomic_file.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "image/image.hpp"
#include "logging/logger.hpp"
#include "medical/case_images.hpp"
#include "persistence/store_json/stamp.hpp"

namespace qm::medical {

namespace {

using Cases = std::vector<MedicalCaseItem>;

Cases::iterator find_case(Cases& cases, const std::string& id) {
    return std::find_if(cases.begin(), cases.end(), [&](const MedicalCaseItem& c) { return c.id == id; });
}

void renumber(Cases& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i].sort_order = static_cast<std::int64_t>(i);
}

// One load-change-save under the file's lock; `change` answers whether anything changed (false: nothing is
// written) or the failure.
template <class Change>
Result<Cases> change_cases(const Workspace& ws, Change&& change) {
    auto file = case_library_file_path(ws);
    if (!file) return failure(file.error());
    std::lock_guard lock(ws.file_lock(*file));
    auto cases = load_medical_cases(ws);
    if (!cases) return cases;
    Result<bool> outcome = change(*cases);
    if (!outcome) return failure(outcome.error());
    if (*outcome) {
        if (auto saved = save_medical_cases(ws, *cases); !saved) return failure(saved.error());
    }
    return cases;
}

// The checks of a new case's picture; its lower-case extension when it passes.
Result<std::string> check_case_image(const fs::path& source) {
    std::error_code ec;
    auto status = fs::status(source, ec);
    if (ec) return failure(std::string(kCaseImageUnreadable) + os_error_text(ec));
    if (!fs::is_regular_file(status)) return failure(std::string(kCaseImageNotFile));
    auto size = fs::file_size(source, ec);
    if (ec) return failure(std::string(kCaseImageUnreadable) + os_error_text(ec));
    if (size > kCaseImageMaxBytes) return failure(std::string(kCaseImageTooLarge));
    std::string ext = lower_extension(source);
    if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "webp")
        return failure(std::string(kCaseImageExtension));
    auto bytes = read_file_bytes(source);
    if (!bytes) return failure(std::string(kCaseImageBroken) + os_error_text(bytes.error().code()));
    auto dims = image::read_dimensions(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!dims) return failure(std::string(kCaseImageBroken) + dims.error().text);
    if (std::uint64_t(dims->width) * dims->height > kCaseImageMaxPixels)
        return failure(std::string(kCaseImageTooManyPixels));
    return ext;
}

}  // namespace

Result<Cases> create_medical_case(const Workspace& ws, const std::string& source_path, std::string_view title,
                                  std::string_view description) {
    const fs::path source(source_path);
    auto ext = check_case_image(source);
    if (!ext) return failure(ext.error());
    auto texts = validate_case_text(title, description);
    if (!texts) return failure(texts.error());

    auto file = case_library_file_path(ws);
    if (!file) return failure(file.error());
    std::lock_guard lock(ws.file_lock(*file));
    auto cases = load_medical_cases(ws);
    if (!cases) return cases;
    const std::string id = uuid_v4();
    auto dir = case_library_dir(ws);
    if (!dir) return failure(dir.error());
    const fs::path target = *dir / std::string(kCaseImagesFolder) / (id + "." + *ext);
    std::error_code ec;
    create_private_dirs(target.parent_path(), ec);
    if (ec) return failure(os_error_text(ec));
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return failure(std::string(kCaseImageSaveFailed) + os_error_text(ec));
    make_private(target);  // the copy took the mode of the user's photo
    MedicalCaseItem item;
    item.id = id;
    item.title = std::move(texts->first);
    item.description = std::move(texts->second);
    item.image_path = utf::sanitize_utf8(target.string());
    item.enabled = true;
    item.sort_order = static_cast<std::int64_t>(cases->size());
    item.created_at = store_json::utc_stamp(ws.clock());
    cases->push_back(std::move(item));
    if (auto saved = save_medical_cases(ws, *cases); !saved) {
        std::error_code ignored;
        fs::remove(target, ignored);
        return failure(saved.error());
    }
    return cases;
}

Result<Cases> update_medical_case(const Workspace& ws, const std::string& id, std::string_view title,
                                  std::string_view description) {
    auto texts = validate_case_text(title, description);
    if (!texts) return failure(texts.error());
    return change_cases(ws, [&](Cases& cases) -> Result<bool> {
        auto it = find_case(cases, id);
        if (it == cases.end()) return failure(std::string(kCaseNotFound));
        it->title = texts->first;
        it->description = texts->second;
        return true;
    });
}

Result<Cases> set_medical_case_enabled(const Workspace& ws, const std::string& id, bool enabled) {
    return change_cases(ws, [&](Cases& cases) -> Result<bool> {
        auto it = find_case(cases, id);
        if (it == cases.end()) return failure(std::string(kCaseNotFound));
        it->enabled = enabled;
        return true;
    });
}

Result<Cases> move_medical_case(const Workspace& ws, const std::string& id, std::int32_t direction) {
    return change_cases(ws, [&](Cases& cases) -> Result<bool> {
        auto it = find_case(cases, id);
        if (it == cases.end()) return failure(std::string(kCaseNotFound));
        const std::size_t i = std::size_t(it - cases.begin());
        std::size_t j;
        if (direction < 0) {
            if (i == 0) return false;
            j = i - 1;
        } else {
            if (i + 1 >= cases.size()) return false;
            j = i + 1;
        }
        std::swap(cases[i], cases[j]);
        renumber(cases);
        return true;
    });
}

Result<Cases> delete_medical_case(const Workspace& ws, const std::string& id) {
    Result<fs::path> image = failure(std::string());
    auto cases = change_cases(ws, [&](Cases& list) -> Result<bool> {
        auto it = find_case(list, id);
        if (it == list.end()) return failure(std::string(kCaseNotFound));
        image = resolve_case_image_path(ws, it->image_path);
        list.erase(it);
        renumber(list);
        return true;
    });
    if (cases && image) {
        std::error_code ec;
        fs::remove(*image, ec);
        if (ec) log::warn("[medical-cases] cleanup {} failed: {}", image->string(), os_error_text(ec));
    }
    return cases;
}

}  // namespace qm::medical
