#pragma once
// One dictation, from the hotkey edge to the inserted text: the session record and its start check, the edges of
// the dictation hotkey, beginning (gates, recorder, speech session), cancelling, the end pipeline (final
// recognition, text processing, insertion, history), the copied image a face-advice dictation observes, the
// outcome texts, and typing while the user speaks or while the model streams.
//
// An operating dictation ends in the coding agent instead of an insertion: its text stage hands the instruction to
// the voice command of coding_agent_voice.hpp, which runs the agent owned by `agent::CodingAgent`
// (src/coding_agent) and stops it through watch_cancel below when the user cancels.
//
// Operations that wait (for the network, the recorder, the typer, a model) block their caller: run them on the
// blocking pool or a thread of their own, never on an asynchronous worker of the runtime.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "asr/asr_error.hpp"
#include "asr/audio_buffer.hpp"
#include "asr/speech_backends.hpp"
#include "coordinator/coordinator.hpp"
#include "core/error.hpp"
#include "medical/action_keywords.hpp"
#include "medical/spoken_intents.hpp"
#include "persistence/history/history_store.hpp"
#include "persistence/preferences/enums.hpp"
#include "polish/correction_rules.hpp"
#include "polish/polish_request.hpp"

namespace qm::coord {

// ---------------------------------------------------------------------------------------------------------------
// The session record (session_ops.cpp)

enum class SessionStartCheck : std::uint8_t { Proceed, Aborted, Stale };

// The only transition out of Idle. The caller holds the state lock and passes the locked record; none when the
// phase is not Idle (then nothing changes).
std::optional<SessionId> begin_dictation_session_state(DictationSessionState& state, Clock::SteadyTime now,
                                                       InsertionTarget target, std::optional<std::string> front_app);
// Stale when `session` is no longer the current session; Aborted when it is but was cancelled or left Starting.
SessionStartCheck session_start_aborted(Coordinator& c, const SessionId& session);
// Back to Idle, only while `session` is the current session.
void reset_phase_if_current(Coordinator& c, const SessionId& session);
// True when `session` was cancelled or is no longer the current session (its ending must not touch the newer one).
bool session_cancelled_or_replaced(Coordinator& c, const SessionId& session);
// Back to Idle with no insertion target, only while `session` is the current session.
void leave_session_if_current(Coordinator& c, const SessionId& session);
// Takes the speech session out of its slot when it belongs to `session`.
std::optional<OpenedAsrProvider> take_asr_session(Coordinator& c, const SessionId& session);
// Whole milliseconds of 16 kHz 16-bit audio in the buffer.
std::uint64_t buffered_audio_ms(const asr::AudioBuffer& buffer);
// Empties the clipboard-image slot and starts the snapshot of the copied image for the session.
void start_clipboard_image_snapshot(Coordinator& c, const SessionId& session);

// ---------------------------------------------------------------------------------------------------------------
// Beginning (begin.cpp, session_recorder.cpp)

// Captures the target, leaves Idle, passes the gates and starts recorder and speech session. Success also when
// another dictation is running (nothing happens then). Error: the failure text, already shown in the capsule.
// A phone (its session id, not 0) begins a dictation fed by its own audio (phone_source.hpp): the computer's
// microphone stays closed and remote input is told that the dictation belongs to that phone.
TextStatus begin_dictation_session(Coordinator& c, std::uint64_t phone = 0);
// Starting -> Listening; runs the end pipeline at once when a stop was queued meanwhile.
void mark_session_started(Coordinator& c, const SessionId& session);
// Starts the microphone for the session into `sink`. Error: the recorder's text, after undoing the start-up.
TextStatus start_session_recorder(Coordinator& c, const SessionId& session, std::string_view provider_id,
                                  std::shared_ptr<asr::AudioSink> sink);

// ---------------------------------------------------------------------------------------------------------------
// Hotkey edges and cancelling (hotkey_edges.cpp, qa_begin.cpp, cancel.cpp)

// Both return when the edge has run. An edge that ends the dictation starts the end pipeline as a task of its own
// and returns: the edges after it wait for that pipeline in their order, while a cancel (Escape) reaches the
// session at once.
void handle_hotkey_pressed(Coordinator& c);
void handle_hotkey_released(Coordinator& c);
// True while an end pipeline started by an edge, or the edges queued behind it, are still running.
bool hotkey_edges_waiting(Coordinator& c);
// Toggle mode and the phase Starting or Listening.
bool is_stop_edge(Coordinator& c);
// Queues a stop while the session is still starting; nothing in any other phase. A start-up still under way when
// the grace is over is ended (its waits on the network give up).
void queue_stop_during_starting(Coordinator& c, std::string_view reason);
inline constexpr std::chrono::milliseconds kStopDuringStartGrace{500};
// Starts the begin as a task of its own and returns at once.
void spawn_background_begin(Coordinator& c);
// Abandons the current dictation; returns when its recorder has stopped.
void cancel_session(Coordinator& c);
void stop_qa_recorder(Coordinator& c);
// Requests a stop of `run` when the dictation is cancelled or `also_cancelled` turns true; ends then, or once `run`
// is stopped by anyone (at once: the wait between checks ends with it).
void watch_cancel(Coordinator& c, std::stop_source run, const std::function<bool()>& also_cancelled = {});

// ---------------------------------------------------------------------------------------------------------------
// The end pipeline (end_pipeline.cpp, text_stage.cpp, insertion_stage.cpp)

// Listening -> Processing -> Inserting -> Idle: final recognition, text, insertion, history. Does nothing and
// succeeds unless the phase is Listening. Error: the failure text (already shown in the capsule).
TextStatus end_dictation_session(Coordinator& c);
// The wait after a dictation ends or is cancelled before a toggle press starts the next one.
inline constexpr std::chrono::milliseconds kDictationCooldown{600};
// Ends a dictation that inserts nothing: capsule done with the message, phase Idle, target cleared.
void finish_dictation_with_message(Coordinator& c, std::uint64_t elapsed_ms, std::string message);

// ---------------------------------------------------------------------------------------------------------------
// Usage reports (usage_reports.cpp)

// What a finished job used, as the account service is told: the recognised audio, or a language model's text.
struct AudioUsage {
    std::string event_id;
    double seconds = 0;
};
struct TextUsage {
    std::string event_id;
    std::string task;
    std::uint64_t input_chars = 0;
    std::uint64_t output_chars = 0;
};
using UsageReport = std::variant<AudioUsage, TextUsage>;

// Sends the report apart from the job that used it, so that a slow account service keeps neither the user's text
// nor the session waiting: on the runtime's blocking lane, which the end of the program stops and waits for, under
// the account requests' own limits (the requests end at the end of the program). A failure is only logged, at WARN
// "<failure_log>: <error>"; what the user already has stands.
void report_usage(Coordinator& c, UsageReport usage, std::string_view failure_log);

// ---------------------------------------------------------------------------------------------------------------
// Outcome texts (outcome_texts.cpp)

std::string asr_failure_user_message(const asr::AsrError& error);
std::string done_message(history::InsertStatus status, bool processing_incomplete);
std::string memo_save_error(std::string_view error);
std::string reminder_save_error(std::string_view error);

// ---------------------------------------------------------------------------------------------------------------
// Text steps: the spoken intents are the medical workspace's (medical/spoken_intents.hpp); the final clean-up and
// the polish context are polish's (polish/transcript_cleanup.hpp, polish/polish_context.hpp).

using medical::AiTaskKind;
using medical::ActionKeywords;

// ---------------------------------------------------------------------------------------------------------------
// Face advice from a copied image (face_advice.cpp)

// The task the begin step starts: reads the clipboard image and keeps it for the session.
void snapshot_clipboard_image(Coordinator& c, const SessionId& session);
// The vision model's observation of the session's image; none when there is no image or no answer.
TextResult<std::optional<std::string>> request_vision_analysis(Coordinator& c, std::string_view text,
                                                               const SessionId& session, bool new_media);

// ---------------------------------------------------------------------------------------------------------------
// Typing while the user speaks and while the model streams (live_insert.cpp, streaming_insert.cpp)

// TyperOutcome: coordinator/dictation/live_insert_handle.hpp (the live-insertion slot holds its future).

struct StreamingInsertOutcome {
    std::string text;
    std::optional<std::string> note;
    bool typed_already = false;
};

bool live_insert_eligible(Coordinator& c);
// Starts typing the partial transcript of a Volcengine session (when eligible); called by the begin step.
void start_live_insert(Coordinator& c, const SessionId& session, asr::StreamingAsrClient& client);
// Lets the session's typer finish and reconciles it with the final text; none when no live insertion of that
// session runs.
std::optional<TyperOutcome> finish_live_insert(Coordinator& c, const SessionId& session,
                                               std::optional<std::string> final_text);
// For cancel: takes the session's live insertion (when it is that session's) and finishes it in the background.
void finish_live_insert_detached(Coordinator& c, const SessionId& session);
// Types the polished text while the model streams it.
StreamingInsertOutcome streaming_insert(Coordinator& c, const polish::PolishRequest& request, std::string transcript);

}  // namespace qm::coord
