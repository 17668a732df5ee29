#pragma once
// What the parts of the hotkey service share among themselves (not used outside src/hotkeys).
#include <functional>
#include <string_view>

#include "core/text.hpp"
#include "framework/app.hpp"
#include "hotkeys/key_chords.hpp"

namespace qm::hotkeys::parts {

// The listener's name on the status page.
inline constexpr std::string_view kHookAdapterDisplay = "Windows 低层键盘 hook";

// Failed attempts are logged for 1, 2, 3 and every tenth.
inline bool log_attempt(int n) { return n <= 3 || n % 10 == 0; }

// A binding of one modifier key alone, which the keyboard hook serves rather than a registration.
inline bool modifier_only(const prefs::ShortcutBinding& b) { return binding_trigger_key(b).has_value(); }

inline bool primary_blank(const prefs::ShortcutBinding& b) { return text::trim(b.primary).empty(); }

// An action chord that cannot be registered: a bare Shift or one modifier key alone.
inline bool unsupported_action_chord(const prefs::ShortcutBinding& b) {
    return b.modifiers.empty() && (text::equals_ignore_ascii_case(b.primary, "shift") || modifier_only(b));
}

// The framework's run-on-main-thread: at once on the main thread, else queued (a failure to queue is dropped).
inline void run_on_main(const framework::AppHandle& app, std::function<void()> job) {
    if (app.is_main_thread()) {
        job();
        return;
    }
    (void)app.run_on_main_thread(std::move(job));
}

}  // namespace qm::hotkeys::parts
