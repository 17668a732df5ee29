#pragma once
// The hotkey listeners of the program: the supervisors that install each listener with retries, the update
// operations that apply a changed binding at once, the bridge threads that turn hotkey events into calls on the
// dictation session, the QA panel and the actions, the release of registrations, shortcut recording, the AI cancel
// and the window keyboard path. One per process, shared by reference; it works on the program through HotkeyHost.
//
// Its parts, one file each: hotkey_service.cpp (creation, release, shortcut recording, cancel, the window keyboard
// path), hotkey_hook.cpp (the dictation listener's keyboard hook), hotkey_supervisors.cpp (the supervisors: one
// table, one loop), hotkey_listeners.cpp (registering and re-binding the chords), hotkey_bridges.cpp (the bridge
// threads) and hotkey_actions.cpp (the action hotkeys; the style switch itself is style_switch.cpp).
#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "hotkeys/global_hotkey_runtime.hpp"
#include "hotkeys/hotkey_handles.hpp"
#include "hotkeys/hotkey_host.hpp"
#include "hotkeys/keyboard_hook.hpp"

namespace qm::hotkeys {

enum class ActionHotkeyKind : std::uint8_t { SwitchStyle = 0, OpenApp = 1, ClipboardReply = 2, Case = 3 };
std::string_view action_hotkey_kind_name(ActionHotkeyKind kind);  // "SwitchStyle", "OpenApp", ...
// The supervisor of an action hotkey, and the action of a supervisor (none for the other listeners).
HotkeySupervisor action_supervisor(ActionHotkeyKind kind);
std::optional<ActionHotkeyKind> supervised_action(HotkeySupervisor which);

// The bridge threads, counted while they run.
enum class BridgeKind : std::uint8_t {
    Dictation, Combo, SideCombo, Qa, Translation, SwitchStyle, OpenApp, ClipboardReply, Case, Count
};
// The action bridges follow SwitchStyle in the order of ActionHotkeyKind (a bridge kind is an action kind counted on
// from SwitchStyle).
static_assert(static_cast<int>(BridgeKind::SwitchStyle) + static_cast<int>(ActionHotkeyKind::OpenApp) ==
                  static_cast<int>(BridgeKind::OpenApp) &&
              static_cast<int>(BridgeKind::SwitchStyle) + static_cast<int>(ActionHotkeyKind::ClipboardReply) ==
                  static_cast<int>(BridgeKind::ClipboardReply) &&
              static_cast<int>(BridgeKind::SwitchStyle) + static_cast<int>(ActionHotkeyKind::Case) ==
                  static_cast<int>(BridgeKind::Case) &&
              static_cast<int>(ActionHotkeyKind::SwitchStyle) == 0);

inline constexpr std::string_view kAiCancelledMessage = "已取消 AI 处理";
inline constexpr std::string_view kTranslationUnboundText = "AppHandle 未 bind，无法注册翻译快捷键";
inline constexpr std::string_view kTranslationTimeoutText = "注册翻译快捷键超时";

class HotkeyService : public std::enable_shared_from_this<HotkeyService> {
public:
    // `host` must outlive the service and every thread it starts (the program's shared object lives for the
    // process). `input` null: the process's keyboard input.
    static std::shared_ptr<HotkeyService> create(HotkeyHost& host,
                                                 std::shared_ptr<platform::KeyboardInput> input = nullptr);
    ~HotkeyService();

    // -- the supervisors: each keeps its listener installed, on its own named thread
    void spawn_supervisor(HotkeySupervisor which);

    // -- dictation listener
    void spawn_hotkey_supervisor() { spawn_supervisor(HotkeySupervisor::Dictation); }
    void spawn_hotkey_bridge();
    std::pair<std::optional<prefs::HotkeyTrigger>, std::optional<prefs::HotkeyTrigger>> modifier_trigger_keys();

    // -- combination listener (the dictation chord)
    void update_combo_hotkey_binding();

    // -- QA and translation listeners
    void update_qa_hotkey_binding();
    TextStatus apply_translation_hotkey_binding();
    void update_translation_hotkey_binding();

    // -- action listeners
    void update_action_hotkey_binding(ActionHotkeyKind kind);
    std::optional<prefs::ShortcutBinding> action_hotkey_binding(ActionHotkeyKind kind);

    // -- the seven supervisors started when the event loop is ready, in their order
    void spawn_ready_supervisors();

    // -- release
    void shutdown_hotkey_listener();
    void release_qa_hotkey_registration();
    void release_combo_hotkey_registration();
    void release_translation_hotkey_registration();
    void release_action_hotkey_registration(ActionHotkeyKind kind);
    void release_voice_hotkey_registration();
    // The exit steps in their order: the hook, then QA, combination, translation and the four actions.
    void release_all_on_exit();

    // -- shortcut recording, labels, cancel
    void set_shortcut_recording_active(bool active);
    std::string get_qa_hotkey_label();
    void cancel_dictation();
    void note_translation_modifier();

    // -- actions; the style switch is the consumers' (as every other action)
    void handle_action_hotkey(ActionHotkeyKind kind);
    void switch_style_on_hotkey() { host_.consumers().switch_style(); }

    // -- the main window's keyboard events
    void handle_window_hotkey_event(std::string_view event_type, std::string_view key, std::string_view code,
                                    bool repeat);

    // Rebuilds the tray menu on the main thread after the style packs changed.
    void refresh_tray_after_style_change();

    HotkeyHost& host() { return host_; }

    // -- inspection (tests and the status page)
    std::shared_ptr<KeyboardHookHandle> hook_handle() const;
    bool side_aware_combo_installed() const;
    std::optional<platform::KeyCombination> registered_combination(BridgeKind kind) const;
    int live_bridges(BridgeKind kind) const { return bridges_[static_cast<int>(kind)].load(); }
    // Messages the bridges of a kind have taken from their listener and dealt with, handled or dropped.
    std::uint64_t bridged_messages(BridgeKind kind) const { return bridged_[static_cast<int>(kind)].load(); }
    int live_supervisors() const { return supervisors_.load(); }
    // Ends the supervisors' loops at their next wait (the process normally keeps them for its life).
    void stop_supervisors() { stop_.request_stop(); }

    struct RegistrationSlot {
        mutable std::mutex mutex;
        std::shared_ptr<HotkeyForwardSlot> slot;
    };

private:
    explicit HotkeyService(HotkeyHost& host, std::shared_ptr<platform::KeyboardInput> input);

    platform::KeyboardInput& input();
    std::shared_ptr<platform::KeyboardInput> input_ptr();
    prefs::HotkeyBinding hook_binding(const prefs::Preferences& p) const;
    bool sleep(std::chrono::milliseconds d);
    void on_hook_died(const std::shared_ptr<HookThreadControl>& control);
    // Reports, as the listener's status, whether the hook could claim its trigger key after a binding change.
    HookClaimCallback hook_claim_callback();
    void on_hotkey_connection_lost();
    void apply_hook_triggers();

    // One pass of a supervisor's loop: what the loop does next.
    struct SupervisorRow;
    struct Next {
        bool end = false;
        std::chrono::milliseconds wait{0};
    };
    void run_supervisor(const SupervisorRow& row);
    Next hook_pass(const SupervisorRow& row, int& failures);
    Next combo_pass(const SupervisorRow& row, int& failures);
    Next chord_pass(const SupervisorRow& row, int& failures);
    Next install_chord(const SupervisorRow& row, int& failures, const prefs::ShortcutBinding& chord);
    static const SupervisorRow& supervisor_row(HotkeySupervisor which);
    // The chord a registered-chord supervisor keeps registered; none when its registration is to be released.
    std::optional<prefs::ShortcutBinding> supervised_chord(HotkeySupervisor which);
    RegistrationSlot& supervised_slot(HotkeySupervisor which);
    // A fresh channel for the bridge of a registered chord: the sender for the registration, and the start of the
    // bridge thread with its receiver once the registration is kept.
    struct BridgeChannel {
        HotkeyForwardSlot::BridgeSender sender;
        std::function<void()> start;
    };
    BridgeChannel bridge_channel(HotkeySupervisor which);

    // Starts the keyboard hook with the binding and its bridge, and keeps it as the service's hook: the one install
    // that both the supervisor and a binding change use. Writes the listener status either way; a supervisor's
    // `attempt` is logged once the hook runs, before its first event can arrive.
    std::expected<void, HookStartError> install_hook(const prefs::HotkeyBinding& binding,
                                                     std::optional<int> attempt = std::nullopt);

    void clear_side_aware_combo();
    RegistrationSlot& action_slot(ActionHotkeyKind kind) { return actions_[static_cast<int>(kind)]; }
    void release_slot(RegistrationSlot& slot);
    void store_in_slot(RegistrationSlot& slot, std::shared_ptr<HotkeyForwardSlot> fresh);

    using InstallOutcome = std::expected<std::shared_ptr<HotkeyForwardSlot>, ComboHotkeyError>;
    // Posts a registration to the main thread and waits at most 5 s; none on time-out.
    std::optional<InstallOutcome> install_on_main_thread(const framework::AppHandle& app,
                                                         const prefs::ShortcutBinding& chord,
                                                         HotkeyForwardSlot::BridgeSender bridge);
    // Re-binds the slot's registration in place, or registers the chord anew and starts its bridge; gives whether
    // a new registration was made.
    std::expected<bool, ComboHotkeyError> rebind_or_register(HotkeySupervisor which,
                                                             const prefs::ShortcutBinding& chord);
    // One registration attempt of a supervisor: nothing when the slot is filled or no application is bound, else
    // the registration on the main thread (at most 5 s) and, on success, the slot and the bridge.
    struct InstallAttempt {
        enum Kind { AlreadyInstalled, NoApp, TimedOut, Failed, Installed } kind;
        std::optional<ComboHotkeyError> error;
    };
    InstallAttempt attempt_install(HotkeySupervisor which, const prefs::ShortcutBinding& chord);
    void rebind_combo_on_main_thread(const prefs::ShortcutBinding& chord);
    void rebind_qa_on_main_thread(const prefs::ShortcutBinding& chord);
    TextStatus rebind_translation_on_main_thread(const prefs::ShortcutBinding& chord);
    void rebind_action_on_main_thread(const prefs::ShortcutBinding& chord, ActionHotkeyKind kind);

    void spawn_bridge(std::string_view name, BridgeKind kind, std::function<void()> body);
    void start_dictation_bridge(Receiver<HookEvent> rx);
    void start_combo_bridge(Receiver<ComboKeyState> rx, BridgeKind kind);
    void start_qa_bridge(Receiver<QaSignal> rx);
    void start_translation_bridge(Receiver<ComboKeyState> rx);
    void start_action_bridge(Receiver<ComboKeyState> rx, ActionHotkeyKind kind);

    HotkeyHost& host_;
    std::shared_ptr<platform::KeyboardInput> input_;
    std::mutex input_mutex_;
    std::stop_source stop_;
    // Given with each registration: the registered chords lost their display connection.
    ConnectionLost connection_lost_;

    mutable std::mutex hook_mutex_;
    std::shared_ptr<KeyboardHookHandle> hook_;
    mutable std::mutex side_mutex_;
    bool side_aware_ = false;
    RegistrationSlot combo_, translation_, qa_, voice_;
    std::array<RegistrationSlot, 4> actions_;
    std::array<std::atomic<int>, static_cast<int>(BridgeKind::Count)> bridges_{};
    std::array<std::atomic<std::uint64_t>, static_cast<int>(BridgeKind::Count)> bridged_{};
    std::atomic<int> supervisors_{0};
};

}  // namespace qm::hotkeys

#include "hotkeys/hotkey_runtime.hpp"

namespace qm::hotkeys {

// The Coordinator's hotkey runtime over a HotkeyService that owns its host. The exit steps of the shell map onto
// the releases in their order: shutdown_listener (the hook), release_manager_on_main_thread (QA), then
// refresh_combo_registration, refresh_translation_registration and refresh_action_registration (each kind), which
// release those registrations.
class ServiceHotkeyRuntime final : public HotkeyRuntime {
public:
    ServiceHotkeyRuntime(std::unique_ptr<HotkeyHost> host, std::shared_ptr<platform::KeyboardInput> input = nullptr);
    ~ServiceHotkeyRuntime() override;
    const std::shared_ptr<HotkeyService>& service() const { return service_; }

    void spawn_supervisor(HotkeySupervisor supervisor) override;
    void shutdown_listener() override;
    void release_manager_on_main_thread() override;
    void refresh_combo_registration() override;
    void refresh_translation_registration() override;
    void refresh_action_registration(int kind) override;

private:
    std::unique_ptr<HotkeyHost> host_;
    std::shared_ptr<HotkeyService> service_;
};

}  // namespace qm::hotkeys
