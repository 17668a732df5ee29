#pragma once
// What the global hotkeys need of the rest of the program. The shared application object implements HotkeyHost
// (state, preferences, the application handle, the listener status); the features that act on hotkey events
// implement HotkeyConsumers, whose defaults only log the event until those features are in the build.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai_task.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "framework/app.hpp"
#include "persistence/preferences/preferences.hpp"
#include "persistence/style_packs/style_pack.hpp"

namespace qm::hotkeys {

enum class SessionPhase : std::uint8_t { Idle, Starting, Listening, Processing, Inserting };
std::string_view session_phase_name(SessionPhase phase);  // "Idle", "Starting", ...

// The capsule states as the action hotkeys read them.
enum class CapsuleStateKind : std::uint8_t { Idle, Recording, Transcribing, Polishing, Done, Cancelled, Error };

enum class ListenerState : std::uint8_t { Starting, Installed, Failed };
struct ListenerStatusUpdate {
    ListenerState state = ListenerState::Starting;
    std::optional<std::string> message;
    std::optional<std::string> error_code;     // with error_message: the last installation failure
    std::optional<std::string> error_message;
};

// The lone flags of the shared application object that the hotkeys read and write.
struct HotkeyFlags {
    std::atomic<bool>& shortcut_recording;
    std::atomic<bool>& trigger_held;
    AiTask& ai_task;
    std::atomic<bool>& translation;
    std::atomic<std::uint64_t>& capsule_generation;
};

class HotkeyConsumers {
public:
    virtual ~HotkeyConsumers() = default;

    // -- dictation session. The edge handlers return when the handler has run to its end.
    virtual void handle_hotkey_pressed();
    virtual void handle_hotkey_released();
    virtual void cancel_session();
    virtual SessionPhase dictation_phase() const { return SessionPhase::Idle; }

    // -- capsule: the "AI processing cancelled" state, shown and sent back to idle after 1200 ms.
    virtual void show_ai_cancelled();
    virtual std::optional<CapsuleStateKind> last_capsule_state() const { return std::nullopt; }
    // Posts the manual reveal of the capsule (false when it could not be posted, with the reason).
    virtual Status post_capsule_reveal(const framework::AppHandle& app, std::uint64_t generation,
                                       CapsuleStateKind state);

    // -- question answering. toggle_qa_panel returns when the toggle has run.
    virtual void toggle_qa_panel();
    virtual bool qa_panel_or_session_active() const { return false; }
    virtual void dismiss_qa_panel();

    // -- actions
    // The style switch (the program's is switch_to_previous_style_pack over its host, style_switch.hpp).
    virtual void switch_style();
    virtual void start_clipboard_reply();
    virtual Status open_case_picker(const framework::AppHandle& app);
    virtual Status refresh_tray_menu(const framework::AppHandle& app);
    virtual void bring_main_window_forward(const framework::AppHandle& app);
};

class HotkeyHost {
public:
    virtual ~HotkeyHost() = default;
    virtual prefs::Preferences preferences_snapshot() const = 0;
    // Read-modify-write of the stored preferences; gives the stored record.
    virtual Result<prefs::Preferences> update_preferences(const std::function<void(prefs::Preferences&)>& change) = 0;
    virtual std::vector<stylepacks::StylePack> style_packs_snapshot() const = 0;
    // A copy of the bound application handle (empty until start-up binds it).
    virtual framework::AppHandle app_handle() const = 0;
    virtual void write_listener_status(const ListenerStatusUpdate& status) = 0;
    // The listener status as the pages read it: {"adapter","state","message","lastError"}.
    virtual std::string listener_status_json() const = 0;
    virtual HotkeyFlags flags() = 0;
    virtual Clock& clock() = 0;
    virtual HotkeyConsumers& consumers() = 0;
};

}  // namespace qm::hotkeys
