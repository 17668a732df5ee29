#include "coordinator/case_image_paste.hpp"

#include <algorithm>

#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "coordinator/coordinator.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

TextOrError copy_case_image_to_clipboard(Coordinator& c, const std::string& case_id) {
    const framework::AppHandle app = c.app_handle();
    if (!app) return std::unexpected(std::string(kAppNotInitialized));
    auto cases = c.services().medical->load_medical_cases(app);
    if (!cases) return std::unexpected(cases.error());
    auto it = std::find_if(cases->begin(), cases->end(),
                           [&](const medical::MedicalCaseItem& item) { return item.id == case_id && item.enabled; });
    if (it == cases->end()) return std::unexpected(std::string(kCaseMissing));
    auto image = c.services().medical->resolve_case_image_path(app, it->image_path);
    if (!image) return std::unexpected(image.error());

    const InsertionTarget target = capture_windows_target(c);
    const prefs::PasteShortcut shortcut = c.preferences_snapshot().pasteShortcut;
    auto& insertion = *c.services().insertion;
    if (restore_insertion_target(c, target)) {
        if (!insertion.write_case_image_to_clipboard(*image)) return std::unexpected(std::string(kCaseImageCopyFailed));
        if (auto pasted = insertion.send_paste_shortcut(shortcut); !pasted) {
            log::warn("[insertion] case image paste failed: {}", pasted.error().message());
            return std::string("copied");
        }
        return std::string("pasted");
    }
    if (!insertion.write_case_image_to_clipboard(*image)) return std::unexpected(std::string(kCaseImageCopyFailed));
    return std::string("copied");
}

}  // namespace qm::coord
