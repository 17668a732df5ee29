#pragma once
// The Coordinator until the coordinator subsystem lands: it keeps the preferences, the application handle, the
// built-in style packs and the QA panel window, and reports what this build cannot do yet (dictation, global
// hotkeys, the credential vault) instead of pretending to do it.
#include <functional>
#include <memory>
#include <mutex>

#include "lib/neighbours/coordinator_handle.hpp"
#include "lib/neighbours/shared_objects.hpp"
#include "persistence/preferences/preferences_store.hpp"

namespace qm::shell {

// Where the stand-in keeps the preferences. The preferences store implements this when it lands; until then
// InMemoryPreferences keeps the defaults (and saves) in memory.
class PreferencesAccess {
public:
    virtual ~PreferencesAccess() = default;
    virtual prefs::Preferences snapshot() const = 0;
    virtual Status save(const prefs::Preferences& preferences) = 0;
};

class InMemoryPreferences final : public PreferencesAccess {
public:
    explicit InMemoryPreferences(prefs::Preferences initial = prefs::default_preferences());
    prefs::Preferences snapshot() const override;
    Status save(const prefs::Preferences& preferences) override;

private:
    mutable std::mutex mutex_;
    prefs::Preferences current_;
};

inline constexpr const char* kDictationUnavailable = "dictation is not available in this build";
inline constexpr const char* kVaultUnavailable = "credential vault is not available in this build";
inline constexpr const char* kNoEnabledStylePack = "no enabled style pack available";

class StandInCoordinator : public CoordinatorHandle {
public:
    StandInCoordinator(std::shared_ptr<PreferencesAccess> preferences,
                       std::shared_ptr<FoundryLocalRuntime> foundry = std::make_shared<FoundryLocalRuntime>(),
                       std::shared_ptr<SherpaOnnxRuntime> sherpa = std::make_shared<SherpaOnnxRuntime>());

    // The runtimes it keeps (the same objects the application registers).
    const std::shared_ptr<FoundryLocalRuntime>& foundry_runtime() const { return foundry_; }
    const std::shared_ptr<SherpaOnnxRuntime>& sherpa_runtime() const { return sherpa_; }

    prefs::Preferences preferences_snapshot() const override;
    void set_app_handle(framework::AppHandle app) override;
    framework::AppHandle app_handle() const;

    DictationPhase dictation_phase() const override;
    TextResult start_dictation() override;
    TextResult stop_dictation() override;
    void cancel_dictation() override;

    void toggle_qa_panel() override;

    void spawn_hotkey_supervisor(HotkeySupervisor supervisor) override;
    void shutdown_hotkey_listener() override;
    void release_hotkey_manager_on_main_thread() override;
    void refresh_combo_hotkey_registration() override;
    void refresh_translation_hotkey_registration() override;
    void refresh_action_hotkey_registration(int kind) override;

    std::expected<ResolvedStylePack, std::string> resolve_style_pack(std::string_view pack_id) const override;
    TextResult set_default_polish_mode(const framework::AppHandle& app, prefs::PolishMode mode) override;

    TextResult sync_active_asr_provider_from_prefs() override;

    // Called after a style change to rebuild the tray menu on the main thread (set by the shell).
    void on_style_changed(std::function<void(const framework::AppHandle&)> rebuild);

private:
    std::shared_ptr<PreferencesAccess> preferences_;
    std::shared_ptr<FoundryLocalRuntime> foundry_;
    std::shared_ptr<SherpaOnnxRuntime> sherpa_;
    mutable std::mutex app_mutex_;
    framework::AppHandle app_;
    std::mutex qa_mutex_;
    std::function<void(const framework::AppHandle&)> rebuild_tray_;
};

}  // namespace qm::shell
