#include "lib/app/app_shell_services.hpp"

#include "commands/events.hpp"
#include "lib/capsule/capsule_window.hpp"
#include "lib/folders/app_folders.hpp"
#include "lib/tray/tray.hpp"
#include "persistence/preferences/preferences_json.hpp"
#include "recording/recorder_handle.hpp"

namespace qm::shell {

namespace {
std::string page_form(const prefs::Preferences& prefs) {
    std::string text;
    prefs::write_preferences_json(prefs, text);
    return text;
}
}  // namespace

AppShellServices::AppShellServices()
    : AppShellServices([](std::uint32_t days, std::optional<std::uint32_t> max_entries, std::string_view spare) {
          return folders::prune_recordings(days, max_entries, *system_clock(), spare);
      }) {}

AppShellServices::AppShellServices(PruneFolder prune) : prune_(std::move(prune)) {}

std::optional<coord::MonitorInfo> AppShellServices::current_monitor_info(const framework::AppHandle& app) {
    return windows_.current_monitor_info(app);
}

Result<std::optional<coord::MonitorInfo>> AppShellServices::capsule_monitor_info(framework::Window& capsule) {
    return windows_.capsule_monitor_info(capsule);
}

Status AppShellServices::restore_capsule_position(const framework::AppHandle& app, framework::Window& capsule) {
    return shell::restore_capsule_position(app, capsule);
}

std::shared_ptr<recording::RecorderHandle> AppShellServices::take_mic_preview_recorder(
    const framework::AppHandle& app) {
    auto slot = app.try_state<recording::RecorderSlot>();
    if (!slot) return nullptr;
    std::lock_guard lock(slot->mutex);
    return std::exchange(slot->recorder, nullptr);
}

std::shared_ptr<stylepacks::StyleChangeHost> AppShellServices::style_change_host(const framework::AppHandle& app) {
    return std::make_shared<AppStyleChangeHost>(app);
}

Result<std::filesystem::path> AppShellServices::recording_path(std::string_view session_id) {
    return folders::recording_path(session_id);
}

bool AppShellServices::capsule_collapsed() { return shell::capsule_collapsed().load(); }

Status AppShellServices::prune_recordings(std::uint32_t days, std::optional<std::uint32_t> max_entries,
                                          std::string_view spare_session) {
    PruneLimits limits{days, max_entries, std::string(spare_session)};
    {
        std::lock_guard lock(prune_mutex_);
        if (pruning_) {
            prune_again_ = std::move(limits);
            return {};
        }
        pruning_ = true;
    }
    for (;;) {
        Status done = prune_(limits.days, limits.max_entries, limits.spare_session);
        std::lock_guard lock(prune_mutex_);
        if (!prune_again_) {
            pruning_ = false;
            return done;
        }
        limits = std::move(*prune_again_);
        prune_again_.reset();
    }
}

void AppStyleChangeHost::emit_prefs_changed(const prefs::Preferences& prefs) {
    (void)commands::emit_prefs_changed(app_, page_form(prefs));
}

void AppStyleChangeHost::emit_prefs_changed_to(std::string_view label, const prefs::Preferences& prefs) {
    if (label == window::kMain) (void)commands::emit_prefs_changed_to(app_, page_form(prefs));
}

bool AppStyleChangeHost::post_to_ui_thread(std::function<void()> task) {
    return static_cast<bool>(app_.run_on_main_thread(std::move(task)));
}

std::function<Status()> AppStyleChangeHost::tray_refresh_job() {
    return [app = app_] { return refresh_tray_menu(app); };
}

}  // namespace qm::shell
