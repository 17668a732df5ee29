#pragma once
// The shell's side of what the Coordinator calls upward: the capsule placement rules, the settings page's
// microphone monitor and the style-change host that reaches the pages and the tray.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "coordinator/shell_services.hpp"
#include "persistence/style_packs/style_pack_activation.hpp"

namespace qm::shell {

class AppShellServices final : public coord::ShellServices {
public:
    // What prunes the recordings folder under the limits given and spares the named session's file.
    using PruneFolder = std::function<Status(std::uint32_t days, std::optional<std::uint32_t> max_entries,
                                             std::string_view spare_session)>;

    // The folder of the application data is pruned on the real clock, unless another prune is given.
    AppShellServices();
    explicit AppShellServices(PruneFolder prune);

    std::optional<coord::MonitorInfo> current_monitor_info(const framework::AppHandle& app) override;
    Result<std::optional<coord::MonitorInfo>> capsule_monitor_info(framework::Window& capsule) override;
    // The shell's placement from the saved position ratios.
    Status restore_capsule_position(const framework::AppHandle& app, framework::Window& capsule) override;
    // Empties the application's recorder slot.
    std::shared_ptr<recording::RecorderHandle> take_mic_preview_recorder(const framework::AppHandle& app) override;
    std::shared_ptr<stylepacks::StyleChangeHost> style_change_host(const framework::AppHandle& app) override;
    // The recordings folder of the application data.
    Result<std::filesystem::path> recording_path(std::string_view session_id) override;
    // One prune of the folder at a time: a prune asked for while one runs is done once after it, with the limits
    // and the spared session of the last such call, which returns at once (every start of a dictation asks for
    // one, and many at once would only read the same folder side by side).
    Status prune_recordings(std::uint32_t days, std::optional<std::uint32_t> max_entries,
                            std::string_view spare_session) override;
    bool capsule_collapsed() override;

private:
    struct PruneLimits {
        std::uint32_t days;
        std::optional<std::uint32_t> max_entries;
        std::string spare_session;
    };

    coord::FrameworkShellServices windows_;
    const PruneFolder prune_;
    std::mutex prune_mutex_;
    bool pruning_ = false;
    std::optional<PruneLimits> prune_again_;
};

// Style-pack changes reach the pages and the tray through the application handle.
class AppStyleChangeHost final : public stylepacks::StyleChangeHost {
public:
    explicit AppStyleChangeHost(framework::AppHandle app) : app_(std::move(app)) {}
    void emit_prefs_changed(const prefs::Preferences& prefs) override;
    void emit_prefs_changed_to(std::string_view label, const prefs::Preferences& prefs) override;
    bool post_to_ui_thread(std::function<void()> task) override;
    std::function<Status()> tray_refresh_job() override;

private:
    framework::AppHandle app_;
};

}  // namespace qm::shell
