#pragma once
// What the Coordinator uses of the application shell above it (capsule placement and the settings page's
// microphone monitor). The shell wires its own implementation in; the one here works on the framework's window
// state alone.
#include <expected>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "recording/recorder_handle.hpp"
#include "framework/app.hpp"
#include "persistence/style_packs/style_pack_activation.hpp"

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
    virtual std::shared_ptr<recording::RecorderHandle> take_mic_preview_recorder(const framework::AppHandle& app) = 0;
    // What a style-pack change reaches through the application: the pages' "prefs:changed" and the tray menu.
    virtual std::shared_ptr<stylepacks::StyleChangeHost> style_change_host(const framework::AppHandle& app) = 0;
    // The archive file of a session's recording in the recordings folder (created when missing).
    virtual Result<std::filesystem::path> recording_path(std::string_view session_id) = 0;
    // Deletes recordings older than `days` (0: no age limit), then all but the newest up to the count limit.
    virtual Status prune_recordings(std::uint32_t days, std::optional<std::uint32_t> max_entries,
                                    std::string_view spare_session) = 0;
    // Whether the capsule window is collapsed (the QA panel's first placement keeps a larger margin above it).
    virtual bool capsule_collapsed() { return false; }
};

// Works on the framework's windows and monitors; places nothing (the shell's placement rules are its own).
class FrameworkShellServices final : public ShellServices {
public:
    std::optional<MonitorInfo> current_monitor_info(const framework::AppHandle& app) override;
    Result<std::optional<MonitorInfo>> capsule_monitor_info(framework::Window& capsule) override;
    Status restore_capsule_position(const framework::AppHandle& app, framework::Window& capsule) override;
    std::shared_ptr<recording::RecorderHandle> take_mic_preview_recorder(const framework::AppHandle& app) override;
    // Sends "prefs:changed" through the application; there is no tray menu to rebuild.
    std::shared_ptr<stylepacks::StyleChangeHost> style_change_host(const framework::AppHandle& app) override;
    // There is no recordings folder here: recordings are not archived.
    Result<std::filesystem::path> recording_path(std::string_view session_id) override;
    Status prune_recordings(std::uint32_t days, std::optional<std::uint32_t> max_entries,
                            std::string_view spare_session) override;
};

inline constexpr std::string_view kPlacementUnavailable = "capsule placement is not available in this build";
inline constexpr std::string_view kRecordingsUnavailable = "the recordings folder is not available in this build";

}  // namespace qm::coord
