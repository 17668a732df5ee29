#include "medical/medical_cases.hpp"

#include <mutex>

#include "core/error.hpp"
#include "medical/industry_packs.hpp"

namespace qm::medical {

std::shared_ptr<Workspace> workspace_of(const framework::AppHandle& app) {
    if (auto ws = app.try_state<Workspace>()) return ws;
    auto made = Workspace::for_app(app);
    app.manage(made);
    auto registered = app.try_state<Workspace>();  // another thread may have registered first
    return registered ? registered : made;
}

TextResult<std::vector<MedicalCaseItem>> WorkspaceMedicalCases::load_medical_cases(const framework::AppHandle& app) {
    return medical::load_medical_cases(*workspace_of(app));
}

TextResult<std::filesystem::path> WorkspaceMedicalCases::resolve_case_image_path(const framework::AppHandle& app,
                                                                                 const std::string& image_path) {
    return medical::resolve_case_image_path(*workspace_of(app), image_path);
}

TextResult<std::vector<MedicalActionKeyword>> MedicalCases::load_action_keywords(const framework::AppHandle&) {
    return std::unexpected(std::string(kMedicalUnavailable));
}

TextResult<MedicalMemoItem> MedicalCases::add_medical_memo(const framework::AppHandle&, std::string, std::string) {
    return std::unexpected(std::string(kMedicalUnavailable));
}

TextResult<MedicalTodoItem> MedicalCases::add_medical_todo(const framework::AppHandle&, std::string,
                                                           std::optional<std::string>, std::optional<std::string>,
                                                           std::string) {
    return std::unexpected(std::string(kMedicalUnavailable));
}

bool MedicalCases::load_active_industry_pack(const framework::AppHandle&) { return false; }

TextStatus MedicalCases::update_medical_todos(const framework::AppHandle&,
                                              const std::function<bool(std::vector<MedicalTodoItem>&)>&) {
    return std::unexpected(std::string(kMedicalUnavailable));
}

TextResult<std::vector<MedicalActionKeyword>> WorkspaceMedicalCases::load_action_keywords(
    const framework::AppHandle& app) {
    return medical::load_action_keywords(*workspace_of(app));
}

TextResult<MedicalMemoItem> WorkspaceMedicalCases::add_medical_memo(const framework::AppHandle& app,
                                                                    std::string content, std::string source_text) {
    return medical::add_medical_memo(*workspace_of(app), std::move(content), std::move(source_text));
}

TextResult<MedicalTodoItem> WorkspaceMedicalCases::add_medical_todo(const framework::AppHandle& app, std::string title,
                                                                    std::optional<std::string> due_date,
                                                                    std::optional<std::string> due_label,
                                                                    std::string source_text) {
    return medical::add_medical_todo(*workspace_of(app), std::move(title), std::move(due_date), std::move(due_label),
                                     std::move(source_text));
}

bool WorkspaceMedicalCases::load_active_industry_pack(const framework::AppHandle& app) {
    return medical::load_active_industry_pack(*workspace_of(app));
}

TextStatus WorkspaceMedicalCases::update_medical_todos(
    const framework::AppHandle& app, const std::function<bool(std::vector<MedicalTodoItem>&)>& change) {
    auto ws = workspace_of(app);
    auto path = todos_file_path(*ws);
    if (!path) return std::unexpected(path.error());
    std::lock_guard lock(ws->file_lock(*path));
    auto todos = load_medical_todos(*ws);
    if (!todos) return std::unexpected(todos.error());
    if (!change(*todos)) return {};
    return save_medical_todos(*ws, *todos);
}

}  // namespace qm::medical
