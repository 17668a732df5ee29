#pragma once
// The medical workspace as the Coordinator and the dictation session use it (the case library with its images,
// the voice action keywords, memos and to-dos from dictated text, the active industry pack, the to-do list of the
// reminder task), the implementation over the workspace's stores, and the default of a build without the
// workspace.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "framework/app.hpp"
#include "medical/action_keywords.hpp"
#include "medical/cases.hpp"
#include "medical/memos_todos.hpp"

namespace qm::medical {

class MedicalCases {
public:
    virtual ~MedicalCases() = default;
    virtual TextResult<std::vector<MedicalCaseItem>> load_medical_cases(const framework::AppHandle& app) = 0;
    virtual TextResult<std::filesystem::path> resolve_case_image_path(const framework::AppHandle& app,
                                                                      const std::string& image_path) = 0;

    // For the dictation session. A failure of the keywords means: use default_action_keywords().
    virtual TextResult<std::vector<MedicalActionKeyword>> load_action_keywords(const framework::AppHandle& app);
    virtual TextResult<MedicalMemoItem> add_medical_memo(const framework::AppHandle& app, std::string content,
                                                         std::string source_text);
    virtual TextResult<MedicalTodoItem> add_medical_todo(const framework::AppHandle& app, std::string title,
                                                         std::optional<std::string> due_date,
                                                         std::optional<std::string> due_label, std::string source_text);
    // True when the new-media pack is active.
    virtual bool load_active_industry_pack(const framework::AppHandle& app);
    // For the to-do reminder task: loads the to-dos under the file's lock, lets `change` mark them and saves the
    // list when it returns true.
    virtual TextStatus update_medical_todos(const framework::AppHandle& app,
                                            const std::function<bool(std::vector<MedicalTodoItem>&)>& change);
};

// The stores of the application's workspace: the `Workspace` registered as shared state (one is made from
// the application handle and registered when none is).
class WorkspaceMedicalCases final : public MedicalCases {
public:
    TextResult<std::vector<MedicalCaseItem>> load_medical_cases(const framework::AppHandle& app) override;
    TextResult<std::filesystem::path> resolve_case_image_path(const framework::AppHandle& app,
                                                              const std::string& image_path) override;
    TextResult<std::vector<MedicalActionKeyword>> load_action_keywords(const framework::AppHandle& app) override;
    TextResult<MedicalMemoItem> add_medical_memo(const framework::AppHandle& app, std::string content,
                                                 std::string source_text) override;
    TextResult<MedicalTodoItem> add_medical_todo(const framework::AppHandle& app, std::string title,
                                                 std::optional<std::string> due_date,
                                                 std::optional<std::string> due_label,
                                                 std::string source_text) override;
    bool load_active_industry_pack(const framework::AppHandle& app) override;
    TextStatus update_medical_todos(const framework::AppHandle& app,
                                    const std::function<bool(std::vector<MedicalTodoItem>&)>& change) override;
};

// The workspace registered with the application, registering one made from the application handle when none is.
std::shared_ptr<Workspace> workspace_of(const framework::AppHandle& app);

inline constexpr std::string_view kMedicalUnavailable = "medical workspace is not available in this build";

class UnavailableMedicalCases final : public MedicalCases {
public:
    TextResult<std::vector<MedicalCaseItem>> load_medical_cases(const framework::AppHandle&) override {
        return std::unexpected(std::string(kMedicalUnavailable));
    }
    TextResult<std::filesystem::path> resolve_case_image_path(const framework::AppHandle&,
                                                              const std::string&) override {
        return std::unexpected(std::string(kMedicalUnavailable));
    }
};

}  // namespace qm::medical
