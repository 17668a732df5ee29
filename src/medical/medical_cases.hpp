#pragma once
// The medical case library as the Coordinator reads it (the cases and their images), the implementation over the
// workspace's case store, and the default of a build without the workspace.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "medical/cases.hpp"

namespace qm::medical {

class MedicalCases {
public:
    virtual ~MedicalCases() = default;
    virtual std::expected<std::vector<MedicalCaseItem>, std::string> load_medical_cases(
        const framework::AppHandle& app) = 0;
    virtual std::expected<std::filesystem::path, std::string> resolve_case_image_path(const framework::AppHandle& app,
                                                                                      const std::string& image_path) = 0;
};

// The case library of the application's workspace: the `Workspace` registered as shared state (one is made from
// the application handle and registered when none is).
class WorkspaceMedicalCases final : public MedicalCases {
public:
    std::expected<std::vector<MedicalCaseItem>, std::string> load_medical_cases(const framework::AppHandle& app) override;
    std::expected<std::filesystem::path, std::string> resolve_case_image_path(const framework::AppHandle& app,
                                                                              const std::string& image_path) override;
};

// The workspace registered with the application, registering one made from the application handle when none is.
std::shared_ptr<Workspace> workspace_of(const framework::AppHandle& app);

inline constexpr std::string_view kMedicalUnavailable = "medical workspace is not available in this build";

class UnavailableMedicalCases final : public MedicalCases {
public:
    std::expected<std::vector<MedicalCaseItem>, std::string> load_medical_cases(const framework::AppHandle&) override {
        return std::unexpected(std::string(kMedicalUnavailable));
    }
    std::expected<std::filesystem::path, std::string> resolve_case_image_path(const framework::AppHandle&,
                                                                              const std::string&) override {
        return std::unexpected(std::string(kMedicalUnavailable));
    }
};

}  // namespace qm::medical
