#pragma once
// The global hotkeys as the Coordinator drives them: the supervisors that keep each listener installed, and the
// registrations refreshed when a binding changes or released when the program ends. UnavailableHotkeyRuntime is
// the default of a build without global hotkeys: it says at WARN that a supervisor is not started and holds
// nothing to release.
#include "hotkeys/hotkey_handles.hpp"

namespace qm::hotkeys {

class HotkeyRuntime {
public:
    virtual ~HotkeyRuntime() = default;
    // Starts the supervisor on its own named thread.
    virtual void spawn_supervisor(HotkeySupervisor supervisor) = 0;
    // Stops the dictation hotkey listener and uninstalls its hook.
    virtual void shutdown_listener() = 0;
    // Drops the registered-hotkey manager; runs on the main thread.
    virtual void release_manager_on_main_thread() = 0;
    virtual void refresh_combo_registration() = 0;
    virtual void refresh_translation_registration() = 0;
    virtual void refresh_action_registration(int kind) = 0;  // kinds 0..3
};

class UnavailableHotkeyRuntime final : public HotkeyRuntime {
public:
    void spawn_supervisor(HotkeySupervisor supervisor) override;
    void shutdown_listener() override {}
    void release_manager_on_main_thread() override {}
    void refresh_combo_registration() override {}
    void refresh_translation_registration() override {}
    void refresh_action_registration(int) override {}
};

}  // namespace qm::hotkeys
