#pragma once
// The low-level keyboard hook: a thread of its own that sees every key event of the desktop, swallows the
// dictation trigger key and reports it, Escape, the first Shift press and the optional QA and translation trigger
// keys as one-byte events to the dictation bridge, and feeds every key to the side-aware combination monitor.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "core/clock.hpp"
#include "hotkeys/channel.hpp"
#include "persistence/preferences/bindings.hpp"
#include "platform/keyboard_input.hpp"

namespace qm::hotkeys {

enum class HookEvent : std::uint8_t {
    TriggerPressed = 0,
    TriggerReleased = 1,
    Escape = 2,
    TranslationKeyPressed = 3,
    QaTriggerPressed = 4,
};

struct HookStartError {
    std::string code;     // "hook_install_failed", "spawn_failed", "startup_timeout"
    std::string message;
    bool operator==(const HookStartError&) const = default;
};

inline constexpr std::string_view kSyntheticEventsVariable = "WORDLARK_ACCEPT_SYNTHETIC_HOTKEY_EVENTS";

// The watched keys and the latches, shared between the hook thread and its handle.
struct HookTriggerState {
    mutable std::shared_mutex qa_mutex;
    std::optional<prefs::HotkeyTrigger> qa_trigger;
    mutable std::shared_mutex translation_mutex;
    std::optional<prefs::HotkeyTrigger> translation_trigger;
    mutable std::shared_mutex binding_mutex;
    prefs::HotkeyBinding dictation_binding;
    std::atomic<bool> trigger_held{false};
    std::atomic<bool> qa_held{false};
    std::atomic<bool> translation_held{false};
    std::atomic<bool> shift_held{false};
    // Keys whose key-down the procedure swallowed: only their key-ups are swallowed too. Used by the hook thread
    // alone.
    std::set<std::uint32_t> swallowed_downs;
    // Events the procedure has handed to the dictation bridge (inspection: what the bridge has to deal with).
    std::atomic<std::uint64_t> events_sent{0};
};

// What the procedure works with: the state, the channel to the dictation bridge and the side-aware monitor step.
struct HookContext {
    std::shared_ptr<HookTriggerState> state;
    Sender<HookEvent> events;
};

// The hook procedure: decides on one key event (run on the hook thread).
platform::KeyVerdict hook_procedure(HookContext& context, const platform::KeyEvent& event);
void send_hook_event(HookContext& context, HookEvent event);

// The hook thread's controls, shared between the thread and the handle.
struct HookThreadControl {
    std::mutex mutex;
    platform::KeyboardHook* hook = nullptr;  // while the thread runs its loop
    bool ended = false;
};

enum class HotkeyAdapterKind : std::uint8_t { MacEventTap = 0, WindowsLowLevel = 1, Fcitx5 = 2, Unavailable = 3 };

class KeyboardHookHandle {
public:
    KeyboardHookHandle(std::shared_ptr<HookTriggerState> state, std::shared_ptr<HookThreadControl> control)
        : state_(std::move(state)), control_(std::move(control)) {}

    HotkeyAdapterKind adapter() const { return HotkeyAdapterKind::WindowsLowLevel; }
    void update_dictation_binding(const prefs::HotkeyBinding& binding);
    void set_hook_triggers(std::optional<prefs::HotkeyTrigger> qa, std::optional<prefs::HotkeyTrigger> translation);
    void reset_trigger_latches();
    // Asks the hook thread to end; returns at once.
    void stop();

    const std::shared_ptr<HookTriggerState>& state() const { return state_; }
    bool thread_ended() const;
    const std::shared_ptr<HookThreadControl>& control() const { return control_; }

private:
    void claim_trigger_key();
    std::shared_ptr<HookTriggerState> state_;
    std::shared_ptr<HookThreadControl> control_;
};

// Called on the hook thread when its event loop failed (not when it was stopped), after the hook is removed.
using HookDiedCallback = std::function<void(const std::shared_ptr<HookThreadControl>&)>;
// Called on the hook thread after the trigger key was claimed anew (a binding change): why it could not be
// claimed, or none.
using HookClaimCallback = std::function<void(const std::optional<std::string>& failure)>;

// Starts the hook thread "wordlark-hotkey-win-ll-hook" and waits at most 3 s (on `clock`) for its start report.
// The start fails when the trigger key cannot be claimed (another client holds it). A hook that comes up only
// after the wait ended removes itself and its thread ends: nobody could stop it otherwise. Hook threads are
// joined, never left behind: each start first joins those that have ended (a late one among them), and
// join_hook_threads waits for the rest.
std::expected<std::shared_ptr<KeyboardHookHandle>, HookStartError> spawn_keyboard_hook_thread(
    const prefs::HotkeyBinding& binding, Sender<HookEvent> events, std::shared_ptr<platform::KeyboardInput> input,
    Clock& clock, HookDiedCallback on_died = {}, HookClaimCallback on_claim = {});

// Joins the hook threads that have ended; gives how many hook threads are left unjoined (still running).
std::size_t join_ended_hook_threads();
// Waits at most `limit` for every hook thread to end, joining each that did; gives how many are still running.
std::size_t join_hook_threads(std::chrono::milliseconds limit);

}  // namespace qm::hotkeys
