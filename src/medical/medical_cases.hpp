#pragma once
// The medical case library as the Coordinator reads it (the cases and their images), and the default of a build
// without the workspace.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace qm::medical {

// One case of the medical case library.
struct MedicalCaseItem {
    std::string id;
    std::string title;
    bool enabled = true;
    std::string image_path;
};

class MedicalCases {
public:
    virtual ~MedicalCases() = default;
    virtual std::expected<std::vector<MedicalCaseItem>, std::string> load_medical_cases(
        const framework::AppHandle& app) = 0;
    virtual std::expected<std::filesystem::path, std::string> resolve_case_image_path(const framework::AppHandle& app,
                                                                                      const std::string& image_path) = 0;
};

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
