#pragma once
// The shell's view of the real Coordinator. What the Coordinator has (preferences, style packs, the dictation
// phase, the speech-provider sync, the application handle) goes to it; what its neighbours have not brought yet
// (dictation, QA panel, hotkey listeners) keeps the stand-in behaviour of StandInCoordinator.
#include <memory>

#include "coordinator/coordinator.hpp"
#include "lib/neighbours/stand_in_coordinator.hpp"
#include "persistence/style_packs/style_pack_activation.hpp"

namespace qm::shell {

class CoordinatorAdapter final : public StandInCoordinator {
public:
    CoordinatorAdapter(std::shared_ptr<coord::Coordinator> coordinator, std::shared_ptr<FoundryLocalRuntime> foundry,
                       std::shared_ptr<SherpaOnnxRuntime> sherpa);

    const std::shared_ptr<coord::Coordinator>& coordinator() const { return coordinator_; }

    prefs::Preferences preferences_snapshot() const override;
    void set_app_handle(framework::AppHandle app) override;
    DictationPhase dictation_phase() const override;
    std::expected<ResolvedStylePack, std::string> resolve_style_pack(std::string_view pack_id) const override;
    TextResult set_default_polish_mode(const framework::AppHandle& app, prefs::PolishMode mode) override;
    TextResult sync_active_asr_provider_from_prefs() override;

private:
    std::shared_ptr<coord::Coordinator> coordinator_;
};

// Style-pack changes reach the pages and the tray through the application handle.
class AppStyleChangeHost final : public stylepacks::StyleChangeHost {
public:
    explicit AppStyleChangeHost(framework::AppHandle app) : app_(std::move(app)) {}
    void emit_prefs_changed(const prefs::Preferences& prefs) override;
    void emit_prefs_changed_to(std::string_view label, const prefs::Preferences& prefs) override;
    bool post_to_ui_thread(std::function<void()> task) override;
    Status refresh_tray_menu() override;

private:
    framework::AppHandle app_;
};

}  // namespace qm::shell
