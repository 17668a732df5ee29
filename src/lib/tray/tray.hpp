#pragma once
// The tray icon "main-tray" and its menu: the output-style submenu, "显示主窗口" and "退出青禾智语输入法".
// Everything here runs on the main thread.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "framework/app.hpp"
#include "coordinator/coordinator.hpp"

namespace qm::shell {

inline constexpr const char* kTrayId = "main-tray";

// One entry of the tray's microphone list, and the list the application keeps (the menu carries no microphone
// entries: it stays empty and is cleared when the menu is built).
struct TrayMicrophoneMenuItem {
    std::string id;
    std::string device_name;
    bool checked = false;
};
struct TrayMicrophoneList {
    std::mutex mutex;
    std::vector<TrayMicrophoneMenuItem> items;
};

// The style mode the menu checks: the base mode of the resolved active style pack, else `defaultMode`.
prefs::PolishMode current_style_mode(const coord::Coordinator& coordinator);

Result<framework::Submenu> build_style_submenu(const framework::AppHandle& app, const coord::Coordinator& coordinator);
// [style submenu, "toggle", "quit"].
Result<framework::Menu> build_tray_menu(const framework::AppHandle& app, const coord::Coordinator& coordinator);

// The tray step of setup: builds the menu and the icon. Fails when either cannot be created; without a default
// window icon there is no tray (a warning) and the step succeeds.
Status create_tray(framework::AppHandle& app);

// Builds a fresh menu and sets it on the tray (when there is one); the old menu stays on failure.
Status refresh_tray_menu(const framework::AppHandle& app);

// After a settings save (main thread): rebuilds the menu, then checks each microphone entry whose device name is
// `microphone` and unchecks the others.
void refresh_tray_after_settings(const framework::AppHandle& app, const std::string& microphone);

void on_tray_menu_event(framework::AppHandle& app, const std::string& item_id);
void on_tray_icon_event(framework::AppHandle& app, const framework::TrayIconEvent& event);

}  // namespace qm::shell
