#include "medical/medical_cases.hpp"

namespace qm::medical {

std::shared_ptr<Workspace> workspace_of(const framework::AppHandle& app) {
    if (auto ws = app.try_state<Workspace>()) return ws;
    auto made = Workspace::for_app(app);
    app.manage(made);
    auto registered = app.try_state<Workspace>();  // another thread may have registered first
    return registered ? registered : made;
}

std::expected<std::vector<MedicalCaseItem>, std::string> WorkspaceMedicalCases::load_medical_cases(
    const framework::AppHandle& app) {
    return medical::load_medical_cases(*workspace_of(app));
}

std::expected<std::filesystem::path, std::string> WorkspaceMedicalCases::resolve_case_image_path(
    const framework::AppHandle& app, const std::string& image_path) {
    return medical::resolve_case_image_path(*workspace_of(app), image_path);
}

}  // namespace qm::medical
