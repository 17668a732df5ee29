#pragma once
// What the application shell needs of the Coordinator, the shared application object. The coordinator
// subsystem implements this interface; until it lands, StandInCoordinator (stand_in_coordinator.hpp) keeps the
// preferences and the window-level parts and reports every missing feature instead of pretending it works.
//
// The object is registered first among the shared state and looked up by type as CoordinatorHandle.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "framework/app.hpp"
#include "persistence/preferences/preferences.hpp"

namespace qm::shell {

enum class DictationPhase { Idle, Starting, Listening, Processing, Inserting };
std::string_view dictation_phase_name(DictationPhase phase);

// The eight hotkey supervisors, each on its own named thread.
enum class HotkeySupervisor {
    Dictation,       // "wordlark-hotkey-supervisor"
    Qa,              // "wordlark-qa-hotkey-supervisor"
    Combo,           // "wordlark-combo-hotkey-supervisor"
    Translation,     // "wordlark-translation-hotkey-supervisor"
    SwitchStyle,     // "wordlark-switch-style-hotkey-supervisor"
    OpenApp,         // "wordlark-open-app-hotkey-supervisor"
    ClipboardReply,  // "medical-clipboard-reply-hotkey-supervisor"
    Case,            // "medical-case-hotkey-supervisor"
};
std::string_view supervisor_thread_name(HotkeySupervisor supervisor);

// What the tray reads of a resolved style pack.
struct ResolvedStylePack {
    std::string id;
    prefs::PolishMode base_mode = prefs::PolishMode::Light;
};

using TextResult = std::expected<void, std::string>;

class CoordinatorHandle {
public:
    virtual ~CoordinatorHandle() = default;

    // A complete copy of the current preferences, taken under the store's lock.
    virtual prefs::Preferences preferences_snapshot() const = 0;

    // Stores the application handle (replacing an earlier one); from then on the coordinator reaches windows
    // and the main thread through it.
    virtual void set_app_handle(framework::AppHandle app) = 0;

    // -- dictation
    // The phase of the current dictation, read under the state lock (released before returning).
    virtual DictationPhase dictation_phase() const = 0;
    // Start and end a dictation; both block until the sequence has run. Error: the failure text.
    virtual TextResult start_dictation() = 0;
    virtual TextResult stop_dictation() = 0;
    virtual void cancel_dictation() = 0;

    // -- question answering: shows the QA panel, or dismisses it when visible. Blocks until done.
    virtual void toggle_qa_panel() = 0;

    // -- hotkeys
    virtual void spawn_hotkey_supervisor(HotkeySupervisor supervisor) = 0;
    virtual void shutdown_hotkey_listener() = 0;
    virtual void release_hotkey_manager_on_main_thread() = 0;
    virtual void refresh_combo_hotkey_registration() = 0;
    virtual void refresh_translation_hotkey_registration() = 0;
    virtual void refresh_action_hotkey_registration(int kind) = 0;  // kinds 0..3

    // -- style packs
    // The pack with this id if it exists and is enabled, else "builtin.light" if enabled, else the first enabled
    // pack; error "no enabled style pack available".
    virtual std::expected<ResolvedStylePack, std::string> resolve_style_pack(std::string_view pack_id) const = 0;
    // Makes the built-in pack of the mode the active pack, saves and broadcasts the preferences and posts a
    // rebuild of the tray menu.
    virtual TextResult set_default_polish_mode(const framework::AppHandle& app, prefs::PolishMode mode) = 0;

    // -- speech provider: makes the credential vault's active provider equal to the preference.
    virtual TextResult sync_active_asr_provider_from_prefs() = 0;
};

}  // namespace qm::shell
