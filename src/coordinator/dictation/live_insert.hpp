#pragma once
// Typing text into the focused window while it is still being produced: the typer that types the pieces of a
// delta channel in short batches, live insertion of the partial transcript while the user speaks (holding back
// the first words while they may still become a spoken request), and streaming insertion of the polished text.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/dictation/dictation.hpp"
#include "coordinator/dictation/live_insert_handle.hpp"
#include "insertion/insertion_services.hpp"
#include "polish/delta_channel.hpp"

namespace qm::coord {

// Pieces arriving within this window after the first one are typed together.
inline constexpr std::chrono::milliseconds kTyperBatchWindow{12};
inline constexpr std::string_view kLiveInsertMismatch = "边说边填入和最终识别不一致，完整文字已复制。";
inline constexpr std::string_view kTypingFocusLeft = "the target window is no longer in front";
inline constexpr std::string_view kLiveFocusLeftCopied = "输入窗口已切换，完整文字已复制。";

// Whether the window the dictation types into is still in front (checked before each batch).
using TargetCheck = std::function<bool()>;

// ---------------------------------------------------------------------------------------------------------------
// The typer (streaming_typer.cpp)

// Types the pending batch (emptied) and appends what was typed to `typed`; the failure text when typing stopped
// short.
std::optional<std::string> type_stream_chunk(insertion::InsertionServices& typing, prefs::SendInputNewlineMode mode,
                                             std::string& pending, std::string& typed);
// Types every piece the channel carries, batching the pieces of each `window`, until the channel is closed and
// drained. After a typing failure, or when `in_front` says the target left the front, it types nothing more and
// discards the pieces until the close.
TyperOutcome run_streaming_typer(polish::DeltaChannel& receiver, Clock& clock, insertion::InsertionServices& typing,
                                 std::chrono::milliseconds window, prefs::SendInputNewlineMode mode,
                                 TargetCheck in_front = {});
// Runs the typer over the channel on the blocking pool with the Coordinator's clock and insertion services.
std::future<TyperOutcome> spawn_streaming_typer(Coordinator& c, std::shared_ptr<polish::DeltaChannel> channel,
                                                prefs::SendInputNewlineMode mode, TargetCheck in_front = {});
// The check of the dictation's captured target window: in front, as the window manager sees it now.
TargetCheck target_window_check(Coordinator& c, const InsertionTarget& target);
// Waits for the typer. A typer that did not complete counts as having typed nothing, with the failure
// "typer join: {error}", logged as "{log_prefix}: typer task join failed: {error}".
TyperOutcome join_typer(std::future<TyperOutcome> typer, std::string_view log_prefix);

// ---------------------------------------------------------------------------------------------------------------
// Live insertion while speaking (live_insert.cpp)

// The checks that keep the first words back while they may turn into a spoken request.
struct LiveIntentProbe {
    std::function<AiTaskKind(std::string_view)> help_reply;    // a help-generation request
    std::function<std::string(std::string_view)> normalize;    // the comparison key of a text
    std::function<bool(std::string_view key)> names_action;    // a reminder, a memo or face advice
};
// The spoken-intent functions over the built-in action keywords; reminders count from the clock's local day.
LiveIntentProbe builtin_live_intent_probe(std::shared_ptr<Clock> clock);

// The listener's side of a live insertion. Every member is guarded by `mutex`.
struct LiveInsertState {
    std::mutex mutex;
    polish::DeltaSender sender;
    std::string pending;     // received but held back
    bool released = false;   // every further piece goes straight to the typer
    bool suppressed = false; // a help-generation request: nothing more is typed
    LiveIntentProbe probe;
};

// Whether text heard so far (all of it still held) must still be held back.
bool keep_holding_live_text(const LiveIntentProbe& probe, std::string_view pending);
// Handles one piece of partial transcript; the caller holds the state's mutex.
void update_live_insert(LiveInsertState& state, std::string_view delta);
// The recognizer's transcript listener: takes the state's mutex and handles the piece.
void on_partial_transcript(LiveInsertState& state, std::string_view delta);
// Gives up the listener's sending end: pieces that still arrive are dropped.
void detach_live_insert_state(LiveInsertState& state);
// Puts the session's live insertion into the live-insertion slot while `session` is the current one; otherwise
// the handle gives up its sending end and its listener state, and the answer is false. A handle left there by an
// earlier session gives up its sending end (its typer types what is queued and ends on its own) and its typer is
// no longer waited for.
bool store_live_insert_if_current(Coordinator& c, const SessionId& session, LiveInsertHandle handle);
// Brings the typed text in line with the final transcript: types a missing tail, or puts the final text on the
// clipboard when the two disagree.
TyperOutcome reconcile_live_insert(Coordinator& c, TyperOutcome outcome, const std::string& final_text);

}  // namespace qm::coord
