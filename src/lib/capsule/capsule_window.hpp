#pragma once
// The capsule's placement and the window-level operations on the capsule and the main window.
// Window operations run on the main thread.
#include <atomic>
#include <expected>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "framework/app.hpp"
#include "lib/capsule/capsule_geometry.hpp"

namespace qm::shell {

inline constexpr const char* kCapsuleMissing = "胶囊窗口不存在";
inline constexpr const char* kCapsuleConfigDirError = "无法定位胶囊配置目录：";
inline constexpr const char* kCapsuleHideFailed = "隐藏胶囊失败：";
inline constexpr const char* kCapsulePositionFile = "windows-capsule-position.json";

// Whether the capsule is collapsed; false (expanded) at process start, never saved.
std::atomic<bool>& capsule_collapsed();

// "无法确定胶囊所在显示器"
std::string capsule_monitor_error();

// The monitor of the foreground window (the focused window of the application, else the primary monitor).
MonitorGeometry current_monitor_info(const framework::AppHandle& app);
// The monitor containing the point, else the nearest one.
MonitorGeometry monitor_info_at_point(const framework::AppHandle& app, int32_t x, int32_t y);

// <roaming config folder>/<identifier>/windows-capsule-position.json; not created here.
TextResult<std::filesystem::path> capsule_position_path(const framework::AppHandle& app);

// Sizes the capsule for its collapsed state and places it (saved place, else the default place).
Status restore_capsule_position(const framework::AppHandle& app, framework::Window& capsule);

// Shows the capsule on top without taking the focus; true when it is visible afterwards.
bool show_capsule_without_focus(framework::Window& capsule);

// Colours the main window's title bar for the page theme.
void apply_caption_theme(framework::Window& window, bool dark);

// Shows, un-minimises and focuses the window.
void bring_window_to_front(framework::Window& window);

// Applies the Mica backdrop to the main window.
Status apply_mica_backdrop(framework::Window& window);

// The bodies of the window commands; the error is the text the page's call is rejected with.
TextStatus set_windows_capsule_collapsed(const framework::AppHandle& app, bool collapsed);
TextStatus save_windows_capsule_position(const framework::AppHandle& app);
TextStatus reset_windows_capsule_position(const framework::AppHandle& app);
TextStatus hide_capsule_window(const framework::AppHandle& app);
void set_windows_caption_theme(const framework::AppHandle& app, bool dark);
void show_main_window(const framework::AppHandle& app);

}  // namespace qm::shell
