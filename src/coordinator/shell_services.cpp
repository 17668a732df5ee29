#include "coordinator/shell_services.hpp"

#include "framework/event_names.hpp"
#include "persistence/preferences/preferences_json.hpp"

namespace qm::coord {

namespace {

class FrameworkStyleChangeHost final : public stylepacks::StyleChangeHost {
public:
    explicit FrameworkStyleChangeHost(framework::AppHandle app) : app_(std::move(app)) {}
    void emit_prefs_changed(const prefs::Preferences& prefs) override {
        (void)app_.emit_text(event::kPrefsChanged, page_form(prefs));
    }
    void emit_prefs_changed_to(std::string_view label, const prefs::Preferences& prefs) override {
        (void)app_.emit_text_to(label, event::kPrefsChanged, page_form(prefs));
    }
    bool post_to_ui_thread(std::function<void()> task) override {
        return static_cast<bool>(app_.run_on_main_thread(std::move(task)));
    }
    std::function<Status()> tray_refresh_job() override {
        return [] { return Status{}; };
    }

private:
    static std::string page_form(const prefs::Preferences& prefs) {
        std::string text;
        prefs::write_preferences_json(prefs, text);
        return text;
    }
    framework::AppHandle app_;
};

MonitorInfo info_of(const framework::Monitor& m) {
    MonitorInfo info;
    // The application's monitors have no native handle: their position names them.
    info.handle = (static_cast<std::uintptr_t>(static_cast<std::uint32_t>(m.position.x)) << 32) |
                  static_cast<std::uint32_t>(m.position.y);
    info.work_area = m.work_area;
    info.monitor = {m.position.x, m.position.y, m.position.x + static_cast<int32_t>(m.size.width),
                    m.position.y + static_cast<int32_t>(m.size.height)};
    info.scale = m.scale_factor;
    return info;
}
}  // namespace

std::optional<MonitorInfo> FrameworkShellServices::current_monitor_info(const framework::AppHandle& app) {
    auto focused = app.focused_window();
    if (!focused) return std::nullopt;
    auto window = app.get_window(*focused);
    if (!window) return std::nullopt;
    auto monitor = window->current_monitor();
    if (!monitor || !*monitor) return std::nullopt;
    return info_of(**monitor);
}

Result<std::optional<MonitorInfo>> FrameworkShellServices::capsule_monitor_info(framework::Window& capsule) {
    auto monitor = capsule.current_monitor();
    if (!monitor) return fail(monitor.error());
    if (!*monitor) return std::optional<MonitorInfo>();
    return std::optional<MonitorInfo>(info_of(**monitor));
}

Status FrameworkShellServices::restore_capsule_position(const framework::AppHandle&, framework::Window&) {
    return fail(std::string(kPlacementUnavailable));
}

std::shared_ptr<recording::RecorderHandle> FrameworkShellServices::take_mic_preview_recorder(
    const framework::AppHandle&) {
    return nullptr;
}

std::shared_ptr<stylepacks::StyleChangeHost> FrameworkShellServices::style_change_host(
    const framework::AppHandle& app) {
    return std::make_shared<FrameworkStyleChangeHost>(app);
}

Result<std::filesystem::path> FrameworkShellServices::recording_path(std::string_view) {
    return fail(std::string(kRecordingsUnavailable));
}

Status FrameworkShellServices::prune_recordings(std::uint32_t, std::optional<std::uint32_t>, std::string_view) {
    return fail(std::string(kRecordingsUnavailable));
}

}  // namespace qm::coord
