#pragma once
// Global keyboard input: a low-level keyboard hook that sees every key press and release on the desktop and may
// swallow some of them, and a manager of registered hotkeys (key combinations that reach only this program).
//
// Keys are named by Windows virtual-key codes (the vk namespace below), so the hotkey logic above this layer is
// the same whichever back end runs it. Two back ends:
//   - X11 (keyboard_input_x11.cpp): XInput2 raw key events observe the desktop; the keys the hook may swallow are
//     claimed with synchronous XInput2 passive grabs and replayed when the procedure passes them; registered
//     hotkeys are core key grabs. Events from the XTEST device count as injected.
//   - StandInKeyboard (keyboard_stand_in.hpp): an in-process desktop that tests drive key by key.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qm::platform {

namespace vk {
inline constexpr std::uint32_t Backspace = 0x08, Tab = 0x09, Enter = 0x0D, Shift = 0x10, Control = 0x11,
                               Menu = 0x12, Escape = 0x1B, Space = 0x20, PageUp = 0x21, PageDown = 0x22,
                               End = 0x23, Home = 0x24, Left = 0x25, Up = 0x26, Right = 0x27, Down = 0x28,
                               Insert = 0x2D, Delete = 0x2E, Digit0 = 0x30, KeyA = 0x41, LWin = 0x5B,
                               RWin = 0x5C, F1 = 0x70, LShift = 0xA0, RShift = 0xA1, LControl = 0xA2,
                               RControl = 0xA3, LMenu = 0xA4, RMenu = 0xA5, MediaPlayPause = 0xB3,
                               Oem1 = 0xBA /* ; */, OemPlus = 0xBB, OemComma = 0xBC, OemMinus = 0xBD,
                               OemPeriod = 0xBE, Oem2 = 0xBF /* / */, Oem3 = 0xC0 /* ` */, Oem4 = 0xDB /* [ */,
                               Oem5 = 0xDC /* \ */, Oem6 = 0xDD /* ] */, Oem7 = 0xDE /* ' */;
}  // namespace vk

// One key event as the hook procedure sees it.
struct KeyEvent {
    std::uint32_t vk = 0;
    bool down = false;      // key-down (also an auto-repeat) or key-up
    bool system = false;    // the Alt-held variant of the message (WM_SYSKEYDOWN / WM_SYSKEYUP)
    bool injected = false;  // produced by synthetic input, not by a physical keyboard
};

enum class KeyVerdict { Pass, Swallow };
using KeyHookProc = std::function<KeyVerdict(const KeyEvent&)>;

// One low-level keyboard hook. install, run_loop and uninstall run on the one thread that owns the hook; the
// procedure is called on that thread while run_loop runs. post_quit and claim_keys may be called from any thread.
class KeyboardHook {
public:
    enum class LoopEnd { Quit, Failed };
    virtual ~KeyboardHook() = default;
    virtual TextStatus install(KeyHookProc proc) = 0;
    // Delivers events to the procedure until post_quit (Quit) or until the event source fails (Failed).
    virtual LoopEnd run_loop() = 0;
    virtual void uninstall() = 0;
    virtual TextStatus post_quit() = 0;
    // The keys the procedure may swallow. Back ends that must claim a key before it is pressed (X11) claim
    // exactly these; for any other key a Swallow verdict is not honoured.
    virtual void claim_keys(std::vector<std::uint32_t> vks) = 0;
    // On the owning thread: claims the keys last asked for now; why a key could not be claimed (another client
    // holds it), none when every key was claimed.
    virtual std::optional<std::string> apply_claims_now() { return std::nullopt; }
    // Called on the owning thread after every later claim with its failure (none: every key was claimed).
    virtual void set_claim_listener(std::function<void(const std::optional<std::string>&)> listener) {
        (void)listener;
    }
};

// Modifier flags of a registered combination.
namespace mods {
inline constexpr std::uint8_t Alt = 1, Control = 2, Shift = 4, Super = 8;
}

struct KeyCombination {
    std::uint8_t modifiers = 0;
    std::uint32_t vk = 0;
    std::uint32_t id = 0;  // combination_id(modifiers, vk)
    bool operator==(const KeyCombination&) const = default;
};
// The id the manager gives a combination: different combinations get different ids.
std::uint32_t combination_id(std::uint8_t modifiers, std::uint32_t vk);
KeyCombination make_combination(std::uint8_t modifiers, std::uint32_t vk);

struct HotkeyEvent {
    std::uint32_t id = 0;
    bool pressed = true;  // false: released
};

// The registered hotkeys of the process: one receiver of events for all combinations.
class HotkeyManager {
public:
    virtual ~HotkeyManager() = default;
    virtual TextStatus register_combination(const KeyCombination& combination) = 0;
    virtual TextStatus unregister_combination(const KeyCombination& combination) = 0;
    // Blocks for the next event; none once the manager has been closed or its connection was lost.
    virtual std::optional<HotkeyEvent> next_event() = 0;
    virtual void close() = 0;
    // The connection to the display was lost: the manager delivers nothing more and a new one must be made.
    virtual bool lost() const { return false; }
};

class KeyboardInput {
public:
    virtual ~KeyboardInput() = default;
    virtual std::string_view backend_name() const = 0;
    // A new hook for the calling thread, or why none can be made (no display, ...).
    virtual TextResult<std::unique_ptr<KeyboardHook>> create_hook() = 0;
    virtual TextResult<std::shared_ptr<HotkeyManager>> create_hotkey_manager() = 0;
};

// The process's keyboard input: the X11 back end when an X display can be opened, else a back end whose every
// call fails with the reason (no display, or a Wayland session without XWayland). Chosen on first use.
std::shared_ptr<KeyboardInput> keyboard_input();
// Replaces the process's keyboard input (tests and the headless runs install the stand-in).
void set_keyboard_input(std::shared_ptr<KeyboardInput> input);

// The X11 back end on the display named by DISPLAY, or why it cannot be used.
TextResult<std::shared_ptr<KeyboardInput>> open_x11_keyboard_input();
// A back end that refuses everything with `reason`.
std::shared_ptr<KeyboardInput> unavailable_keyboard_input(std::string reason);

}  // namespace qm::platform
