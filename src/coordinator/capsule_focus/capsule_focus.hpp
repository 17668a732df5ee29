#pragma once
// The capsule's native window work and the insertion target: the main-thread jobs that show or hide the capsule
// when its state changes or the user asks for it, the no-activate show (the capsule never takes the keyboard
// focus), and the capture and restore of the window the dictated text goes back to.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "coordinator/capsule_payload.hpp"
#include "coordinator/session_state.hpp"
#include "framework/app.hpp"

namespace qm::coord {

class Coordinator;

// The title of the capsule window: the title of its window config and the native title it is found by.
inline constexpr std::u16string_view kCapsuleNativeTitle = u"青禾智语输入法胶囊";

// The window job of a state change (posted by emit_capsule_state).
struct CapsuleWindowJob {
    framework::AppHandle app;
    SessionId session;
    std::shared_ptr<Coordinator> coordinator;
    std::uint64_t generation = 0;
    bool translation = false;
    bool visible = true;
    CapsuleState state = CapsuleState::Idle;
};

// The job of the OpenApp action hotkey.
struct CapsuleRevealJob {
    framework::AppHandle app;
    std::shared_ptr<Coordinator> coordinator;
    std::uint64_t generation = 0;
    CapsuleState state = CapsuleState::Idle;
};

// Main-thread jobs; a job whose generation is no longer the newest does nothing.
void capsule_native_show_hide(const CapsuleWindowJob& job);
void capsule_manual_reveal(const CapsuleRevealJob& job);

// Re-places the capsule when its monitor, that monitor's work area or the translation flag changed since the last
// placement.
void ensure_capsule_placement(Coordinator& c, framework::Window& capsule, bool translation);
// Shows the capsule as a topmost window that cannot be activated; true when it is visible afterwards.
bool show_capsule_no_activate(Coordinator& c, framework::Window& capsule);

// The foreground window when it belongs to another process; not captured otherwise.
InsertionTarget capture_windows_target(Coordinator& c);
// The foreground window's title, or none.
std::optional<std::string> capture_insertion_target(Coordinator& c);

struct FocusWindow {
    std::uint32_t process_id = 0;
    std::uint32_t thread_id = 0;
    bool operator==(const FocusWindow&) const = default;
};
// The window with the keyboard focus in the foreground thread, or none.
std::optional<FocusWindow> current_focus_window(Coordinator& c);
// Brings the captured window back to the foreground (restoring it when minimised); true when it is in front.
bool restore_insertion_target(Coordinator& c, const InsertionTarget& target);

inline constexpr std::string_view kAppNotInitialized = "应用尚未完成初始化";

}  // namespace qm::coord
