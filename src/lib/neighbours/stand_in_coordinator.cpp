#include "lib/neighbours/stand_in_coordinator.hpp"

#include "commands/events.hpp"
#include "logging/logger.hpp"
#include "persistence/preferences/preferences_json.hpp"

namespace qm::shell {

std::string_view dictation_phase_name(DictationPhase phase) {
    switch (phase) {
        case DictationPhase::Idle: return "Idle";
        case DictationPhase::Starting: return "Starting";
        case DictationPhase::Listening: return "Listening";
        case DictationPhase::Processing: return "Processing";
        case DictationPhase::Inserting: return "Inserting";
    }
    return "";
}

std::string_view supervisor_thread_name(HotkeySupervisor supervisor) {
    switch (supervisor) {
        case HotkeySupervisor::Dictation: return "wordlark-hotkey-supervisor";
        case HotkeySupervisor::Qa: return "wordlark-qa-hotkey-supervisor";
        case HotkeySupervisor::Combo: return "wordlark-combo-hotkey-supervisor";
        case HotkeySupervisor::Translation: return "wordlark-translation-hotkey-supervisor";
        case HotkeySupervisor::SwitchStyle: return "wordlark-switch-style-hotkey-supervisor";
        case HotkeySupervisor::OpenApp: return "wordlark-open-app-hotkey-supervisor";
        case HotkeySupervisor::ClipboardReply: return "medical-clipboard-reply-hotkey-supervisor";
        case HotkeySupervisor::Case: return "medical-case-hotkey-supervisor";
    }
    return "";
}

InMemoryPreferences::InMemoryPreferences(prefs::Preferences initial) : current_(std::move(initial)) {}

prefs::Preferences InMemoryPreferences::snapshot() const {
    std::lock_guard lock(mutex_);
    return current_;
}

Status InMemoryPreferences::save(const prefs::Preferences& preferences) {
    std::lock_guard lock(mutex_);
    current_ = preferences;
    return {};
}

StandInCoordinator::StandInCoordinator(std::shared_ptr<PreferencesAccess> preferences,
                                       std::shared_ptr<FoundryLocalRuntime> foundry,
                                       std::shared_ptr<SherpaOnnxRuntime> sherpa)
    : preferences_(std::move(preferences)), foundry_(std::move(foundry)), sherpa_(std::move(sherpa)) {}

prefs::Preferences StandInCoordinator::preferences_snapshot() const { return preferences_->snapshot(); }

void StandInCoordinator::set_app_handle(framework::AppHandle app) {
    std::lock_guard lock(app_mutex_);
    app_ = std::move(app);
}

framework::AppHandle StandInCoordinator::app_handle() const {
    std::lock_guard lock(app_mutex_);
    return app_;
}

DictationPhase StandInCoordinator::dictation_phase() const { return DictationPhase::Idle; }

TextResult StandInCoordinator::start_dictation() { return std::unexpected(std::string(kDictationUnavailable)); }

TextResult StandInCoordinator::stop_dictation() { return std::unexpected(std::string(kDictationUnavailable)); }

void StandInCoordinator::cancel_dictation() {
    // No dictation and no AI task can be running in this build: there is nothing to cancel.
}

void StandInCoordinator::toggle_qa_panel() {
    std::lock_guard lock(qa_mutex_);
    framework::AppHandle app = app_handle();
    std::optional<framework::Window> panel = app ? app.get_window("qa") : std::nullopt;
    bool visible = false;
    if (panel) {
        auto v = panel->is_visible();
        visible = v && *v;
    }
    log::info("[coord] QA hotkey edge (panel_visible={})", visible);
    if (!app) return;
    if (visible) {
        (void)panel->hide();
        return;
    }
    if (!panel) {
        framework::WindowConfig config;
        config.label = "qa";
        config.url = "index.html?window=qa";
        config.title = "青禾智语输入法";
        config.size = {480, 640};
        config.always_on_top = true;
        config.skip_taskbar = true;
        auto created = app.create_window(config);
        if (!created) {
            log::warn("[qa] create qa window failed: {}", created.error().message());
            return;
        }
        panel = *created;
    }
    (void)panel->show();
    (void)panel->set_focus();
}

void StandInCoordinator::spawn_hotkey_supervisor(HotkeySupervisor supervisor) {
    log::warn("[hotkey] {} not started: global hotkeys are not available in this build",
              supervisor_thread_name(supervisor));
}

// The listener, the manager and the registrations are never created in this build: their slots are empty,
// and releasing an empty slot does nothing.
void StandInCoordinator::shutdown_hotkey_listener() {}
void StandInCoordinator::release_hotkey_manager_on_main_thread() {}
void StandInCoordinator::refresh_combo_hotkey_registration() {}
void StandInCoordinator::refresh_translation_hotkey_registration() {}
void StandInCoordinator::refresh_action_hotkey_registration(int) {}

std::expected<ResolvedStylePack, std::string> StandInCoordinator::resolve_style_pack(std::string_view pack_id) const {
    // Only the four built-in packs exist (all enabled) until the style-pack store lands.
    static constexpr std::pair<std::string_view, prefs::PolishMode> kBuiltins[] = {
        {"builtin.raw", prefs::PolishMode::Raw},
        {"builtin.light", prefs::PolishMode::Light},
        {"builtin.structured", prefs::PolishMode::Structured},
        {"builtin.formal", prefs::PolishMode::Formal},
    };
    for (const auto& [id, mode] : kBuiltins) {
        if (id == pack_id) return ResolvedStylePack{std::string(id), mode};
    }
    return ResolvedStylePack{"builtin.light", prefs::PolishMode::Light};
}

TextResult StandInCoordinator::set_default_polish_mode(const framework::AppHandle& app, prefs::PolishMode mode) {
    const std::string pack_id = "builtin." + std::string(prefs::to_name(mode));
    log::info("[style-pack] activate builtin mode helper mode={} pack_id={}", prefs::to_name(mode), pack_id);
    prefs::Preferences next = preferences_->snapshot();
    next.activeStylePackId = pack_id;
    if (auto saved = preferences_->save(next); !saved) return std::unexpected(saved.error().message());
    std::string page_form;
    prefs::write_preferences_json(next, page_form);
    (void)commands::emit_prefs_changed(app, page_form);
    if (rebuild_tray_) {
        auto rebuild = rebuild_tray_;
        (void)app.run_on_main_thread([rebuild, app] { rebuild(app); });
    }
    return {};
}

TextResult StandInCoordinator::sync_active_asr_provider_from_prefs() {
    return std::unexpected(std::string(kVaultUnavailable));
}

void StandInCoordinator::on_style_changed(std::function<void(const framework::AppHandle&)> rebuild) {
    rebuild_tray_ = std::move(rebuild);
}

}  // namespace qm::shell
