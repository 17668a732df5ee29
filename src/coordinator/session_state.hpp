#pragma once
// The state of the current dictation as the core keeps it: its phase, identifier, stop and cancel requests, the
// start instant and the captured insertion target.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "platform/foreground_window.hpp"

namespace qm::coord {

// A session identifier: a UUID in its hyphenated lower-case text form.
using SessionId = std::string;
inline constexpr std::string_view kNilSessionId = "00000000-0000-0000-0000-000000000000";

enum class DictationPhase : std::uint8_t { Idle = 0, Starting = 1, Listening = 2, Processing = 3, Inserting = 4 };
// "Idle", "Starting", "Listening", "Processing", "Inserting".
std::string_view dictation_phase_name(DictationPhase phase);

// The window the dictated text goes back to: a native top-level window of another process, or not captured.
struct InsertionTarget {
    std::optional<platform::NativeWindow> window;
    bool captured() const { return window.has_value(); }
    bool operator==(const InsertionTarget&) const = default;
};

struct DictationSessionState {
    DictationPhase phase = DictationPhase::Idle;
    SessionId session_id = SessionId(kNilSessionId);
    bool pending_stop = false;
    bool cancel_requested = false;
    // Ends the waits of this session's start-up (the account check, the speech service's connect): stopped by a
    // cancel at once, by a stop once its short grace is over.
    std::stop_source start_stop;
    // Ends the waits of this session's text step (the language model's requests): stopped by a cancel.
    std::stop_source cancel_stop;
    bool operating = false;
    Clock::SteadyTime started_at{};
    std::optional<Clock::SteadyTime> follow_up_deadline;
    InsertionTarget insertion_target;
    std::optional<std::string> front_window_title;
};

// Milliseconds from `start` to `now`; 0 when the start lies in the future.
std::uint64_t elapsed_ms_since(Clock::SteadyTime start, Clock::SteadyTime now);

}  // namespace qm::coord
