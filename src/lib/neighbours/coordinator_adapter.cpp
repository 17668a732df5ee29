#include "lib/neighbours/coordinator_adapter.hpp"

#include "commands/events.hpp"
#include "lib/tray/tray.hpp"
#include "persistence/preferences/preferences_json.hpp"
#include "persistence/style_packs/style_pack_activation.hpp"

namespace qm::shell {
namespace {

// Saves and reads the settings through the Coordinator's own preferences store.
class CoordinatorPreferences final : public PreferencesAccess {
public:
    explicit CoordinatorPreferences(std::weak_ptr<coord::Coordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}
    prefs::Preferences snapshot() const override { return coordinator_.lock()->preferences_snapshot(); }
    Status save(const prefs::Preferences& preferences) override {
        return coordinator_.lock()->preferences->save(preferences);
    }

private:
    std::weak_ptr<coord::Coordinator> coordinator_;
};

std::string page_form(const prefs::Preferences& prefs) {
    std::string text;
    prefs::write_preferences_json(prefs, text);
    return text;
}

DictationPhase to_shell_phase(coord::DictationPhase phase) {
    switch (phase) {
        case coord::DictationPhase::Idle: return DictationPhase::Idle;
        case coord::DictationPhase::Starting: return DictationPhase::Starting;
        case coord::DictationPhase::Listening: return DictationPhase::Listening;
        case coord::DictationPhase::Processing: return DictationPhase::Processing;
        case coord::DictationPhase::Inserting: return DictationPhase::Inserting;
    }
    return DictationPhase::Idle;
}

}  // namespace

CoordinatorAdapter::CoordinatorAdapter(std::shared_ptr<coord::Coordinator> coordinator,
                                       std::shared_ptr<FoundryLocalRuntime> foundry,
                                       std::shared_ptr<SherpaOnnxRuntime> sherpa)
    : StandInCoordinator(std::make_shared<CoordinatorPreferences>(coordinator), std::move(foundry), std::move(sherpa)),
      coordinator_(std::move(coordinator)) {}

prefs::Preferences CoordinatorAdapter::preferences_snapshot() const { return coordinator_->preferences_snapshot(); }

void CoordinatorAdapter::set_app_handle(framework::AppHandle app) {
    StandInCoordinator::set_app_handle(app);
    coordinator_->set_app_handle(std::move(app));
}

DictationPhase CoordinatorAdapter::dictation_phase() const { return to_shell_phase(coordinator_->dictation_phase()); }

std::expected<ResolvedStylePack, std::string> CoordinatorAdapter::resolve_style_pack(std::string_view pack_id) const {
    auto pack = coordinator_->resolve_style_pack(pack_id);
    if (!pack) return std::unexpected(pack.error().message());
    return ResolvedStylePack{pack->id, pack->base_mode};
}

TextResult CoordinatorAdapter::set_default_polish_mode(const framework::AppHandle& app, prefs::PolishMode mode) {
    AppStyleChangeHost host(app);
    stylepacks::StyleContext ctx{*coordinator_->preferences, *coordinator_->style_packs, host};
    if (auto done = stylepacks::set_default_polish_mode(ctx, mode); !done) return std::unexpected(done.error().message());
    return {};
}

TextResult CoordinatorAdapter::sync_active_asr_provider_from_prefs() {
    return coordinator_->sync_active_asr_provider_from_prefs();
}

void AppStyleChangeHost::emit_prefs_changed(const prefs::Preferences& prefs) {
    (void)commands::emit_prefs_changed(app_, page_form(prefs));
}

void AppStyleChangeHost::emit_prefs_changed_to(std::string_view label, const prefs::Preferences& prefs) {
    if (label == "main") (void)commands::emit_prefs_changed_to(app_, page_form(prefs));
}

bool AppStyleChangeHost::post_to_ui_thread(std::function<void()> task) {
    return static_cast<bool>(app_.run_on_main_thread(std::move(task)));
}

Status AppStyleChangeHost::refresh_tray_menu() { return shell::refresh_tray_menu(app_); }

}  // namespace qm::shell
