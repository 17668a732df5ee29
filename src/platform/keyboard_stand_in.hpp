#pragma once
// The in-process desktop keyboard: tests (and runs without a display) drive it key by key. Every injected event
// goes through the installed low-level hooks, newest first, each on its own hook thread as the real hook would
// run, then through the registered hotkeys; what is left reaches the "focused application" (delivered()).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/injected_failures.hpp"
#include "platform/keyboard_input.hpp"

namespace qm::platform {

class StandInKeyboard final : public KeyboardInput, public std::enable_shared_from_this<StandInKeyboard> {
public:
    struct Outcome {
        bool swallowed = false;       // a hook swallowed it
        bool hotkey = false;          // a registered hotkey consumed it
    };

    static std::shared_ptr<StandInKeyboard> create();

    std::string_view backend_name() const override { return "stand-in"; }
    TextResult<std::unique_ptr<KeyboardHook>> create_hook() override;
    TextResult<std::shared_ptr<HotkeyManager>> create_hotkey_manager() override;

    // Presses or releases one key and waits until every hook has decided on it.
    Outcome inject(KeyEvent event);
    Outcome key_down(std::uint32_t vk, bool injected = false) { return inject({vk, true, false, injected}); }
    Outcome key_up(std::uint32_t vk, bool injected = false) { return inject({vk, false, false, injected}); }

    // The events that reached the focused application, in order.
    std::vector<KeyEvent> delivered() const;
    void clear_delivered();
    // Number of hooks currently installed.
    int installed_hooks() const;
    // Waits (real time, bounded) until exactly n hooks are installed and running their loops.
    bool wait_for_hooks(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Registered combinations of every manager.
    std::vector<KeyCombination> registered() const;
    // Every successful unregistration, in order.
    std::vector<KeyCombination> unregistered() const;

    // Scripted failures: "install" (hook install), "register" (a registration), "unregister", "manager" (manager
    // creation), "hook" (create_hook).
    void fail_next(std::string op, std::string message, int times = 1);
    // Makes the event source of every running hook fail (their loops end with Failed).
    void break_hook_loops();
    // The registered hotkeys lose their connection, as when the display goes: every manager's registrations are
    // gone, its event source ends and it reports itself lost; managers created afterwards work.
    void lose_hotkey_connections();
    // Another program holds this combination: registering it fails.
    void occupy(const KeyCombination& combination);

    struct HookState;
    struct ManagerState;

private:
    StandInKeyboard() = default;
    friend class StandInHook;
    friend class StandInManager;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<HookState>> hooks_;  // installed, oldest first
    std::vector<std::shared_ptr<ManagerState>> managers_;
    std::set<std::uint32_t> held_;                   // keys down as the desktop sees them (passed on)
    std::set<std::uint32_t> hotkey_active_;          // keys whose press fired a registered hotkey
    std::vector<KeyEvent> delivered_;
    std::vector<KeyCombination> occupied_;
    std::vector<KeyCombination> unregistered_;
    InjectedFailures failures_;
};

}  // namespace qm::platform
