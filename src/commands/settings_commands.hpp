#pragma once
// The settings commands of the pages: the whole settings record (get_settings, set_settings) and the update channel
// with the update check (get_update_channel, set_update_channel, app_check_update_with_channel,
// fetch_latest_beta_release) and the cancel of the update download (cancel_update_download). Every change goes
// through the settings apply procedure, over the Coordinator and the hotkey service registered as shared state.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "persistence/preferences/preferences_store.hpp"
#include "settings/settings_apply.hpp"
#include "updater/updater.hpp"

namespace qm::framework {
class UpdaterPlugin;
}
namespace qm::coord {
class Coordinator;
}

namespace qm::commands {

struct SettingsCommandServices {
    // Queued on the main thread after a saved change: rebuilds the tray menu and checks the microphone entry of this
    // device name. None: nothing is queued.
    std::function<void(const framework::AppHandle& app, const std::string& microphone)> refresh_tray_after_settings;
    // Called when the phone input server's switch or port changed. None: the phone server is restarted.
    std::function<void(coord::Coordinator&)> restart_remote_input_server;
    // Lets a caller change the procedure's services after they were built from the Coordinator (tests fail steps).
    std::function<void(settings::SettingsApplyServices&)> adjust_services;
    // The updates found by the check; none: the registry registered as shared state, else one of the table's own.
    std::shared_ptr<updater::UpdateRegistry> updates;
    // Where the updater looks; none: the updater plugin's configuration with the environment's overrides.
    std::function<updater::UpdaterSettings(const framework::AppHandle&)> updater_settings;
};

// The procedure's services over the Coordinator and the app's hotkey service (when registered).
settings::SettingsApplyServices coordinator_settings_services(coord::Coordinator& coordinator,
                                                              const framework::AppHandle& app);

// Restarts the phone input server (a start run on the blocking pool reads the switch and the port).
void restart_remote_input_server(coord::Coordinator& coordinator);

void add_settings_commands(CommandTable& table, SettingsCommandServices services = {});

// What the settings' load changed on its own (a chord the program could not keep) is told to the user until they
// dismissed it, across starts: it is kept in "settings-notices.json" beside the settings file, outside the
// settings record. Called once at start, before any page asks: the notices kept by an earlier start join what this
// start's load changed (a change of this start replaces a kept one of its kind), and the file is written when
// there is anything to tell. An unreadable file is kept aside.
void keep_settings_notices(prefs::PreferencesStore& store);
// The file of the notices beside the store's settings file.
std::filesystem::path settings_notices_file(const prefs::PreferencesStore& store);
// The notices in the pages' form: [{"kind":"holdHotkeyReset"|"clipboardReplyHotkeyReset","before":chord|null}].
nlohmann::json settings_notices_json(const prefs::MigrationFlags& changes);

// The pages' updater operations on the found updates (by the window that checked and the update's "rid"):
// "plugin:updater|download_and_install" {"rid"}: downloads with "updater:progress" events {"rid", "downloaded",
// "total"} to that window, verifies and installs; null when installed, else the failure text. One download runs at
// a time: a second call for the same update is answered with its result, one for another update is refused;
// cancel_update_download ends it.
// "plugin:updater|close" {"rid"}: forgets the update.
// `registry` none: the one registered as shared state.
// `settings` none: as for the check.
void attach_updater_operations(
    framework::UpdaterPlugin& plugin, std::shared_ptr<updater::UpdateRegistry> registry = {},
    std::function<updater::UpdaterSettings(const framework::AppHandle&)> settings = {});

}  // namespace qm::commands
