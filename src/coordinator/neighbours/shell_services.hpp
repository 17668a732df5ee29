#pragma once
// What the core uses of the application shell (capsule placement and the settings page's microphone monitor) and
// of the medical workspace. The shell wires its own implementation in; the one here works on the framework's
// window state alone.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "coordinator/neighbours/recorder.hpp"
#include "framework/app.hpp"

namespace qm::coord {

// The monitor a window shows on, with its work area.
struct MonitorInfo {
    std::uintptr_t handle = 0;
    framework::PhysicalRect work_area;
    framework::PhysicalRect monitor;
    double scale = 1.0;
};

class ShellServices {
public:
    virtual ~ShellServices() = default;
    // The monitor of the foreground window (nearest monitor), or none.
    virtual std::optional<MonitorInfo> current_monitor_info(const framework::AppHandle& app) = 0;
    // The monitor of the capsule window itself, or none / an error.
    virtual Result<std::optional<MonitorInfo>> capsule_monitor_info(framework::Window& capsule) = 0;
    // Places the capsule on the foreground window's monitor from the saved position ratios.
    virtual Status restore_capsule_position(const framework::AppHandle& app, framework::Window& capsule) = 0;
    // Takes the recorder of the settings page's level monitor out of its slot (leaving it empty), if any.
    virtual std::shared_ptr<RecorderHandle> take_mic_preview_recorder(const framework::AppHandle& app) = 0;
};

// Works on the framework's windows and monitors; places nothing (the shell's placement rules are its own).
class FrameworkShellServices final : public ShellServices {
public:
    std::optional<MonitorInfo> current_monitor_info(const framework::AppHandle& app) override;
    Result<std::optional<MonitorInfo>> capsule_monitor_info(framework::Window& capsule) override;
    Status restore_capsule_position(const framework::AppHandle& app, framework::Window& capsule) override;
    std::shared_ptr<RecorderHandle> take_mic_preview_recorder(const framework::AppHandle& app) override;
};

inline constexpr std::string_view kPlacementUnavailable = "capsule placement is not available in this build";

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

}  // namespace qm::coord
