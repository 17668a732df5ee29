#pragma once
// The Coordinator: the one shared application object of the desktop program. It owns the JSON stores, the state of the
// current dictation, the recorder / speech-session / live-insertion slots, the hotkey runtime, the capsule, QA and
// output-mute state, the handle of remote input and a handful of lone atomic flags and counters. Every state group has
// a name and a lock of its own (Guarded<T>), taken briefly and released before another is taken; the only nestings are
// the state lock around the cooldown lock (cancel), around the input-profile snapshot lock
// (restore_ime_profile_for_session) and around the per-dictation slots (SessionSlot: a starting session stores its
// recorder, speech session, live insertion and copied image only while it is the current one). Guarded refuses any
// other. The state groups are the Coordinator's own: nothing outside src/coordinator names one (the layer check refuses
// it); other layers reach them through the Coordinator's operations.
//
// Start-up builds it once with init_coordinator(), before any window exists, and every command, thread and task
// works on it through a shared reference. It lives until the process exits.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai_task.hpp"
#include "core/clock.hpp"
#include "account/account_services.hpp"
#include "asr/asr_session.hpp"
#include "asr/local_engines/local_engines.hpp"
#include "asr/speech_backends.hpp"
#include "coding_agent/coding_agent.hpp"
#include "coordinator/asr_wiring/provider_wiring.hpp"
#include "coordinator/capsule_outbox.hpp"
#include "coordinator/capsule_payload.hpp"
#include "coordinator/dictation/live_insert_handle.hpp"
#include "coordinator/dictation_control.hpp"
#include "coordinator/guarded.hpp"
#include "coordinator/hotkey_status.hpp"
#include "coordinator/session_slot.hpp"
#include "coordinator/session_state.hpp"
#include "coordinator/shell_services.hpp"
#include "core/error.hpp"
#include "hotkeys/hotkey_handles.hpp"
#include "hotkeys/hotkey_runtime.hpp"
#include "insertion/insertion_services.hpp"
#include "medical/medical_cases.hpp"
#include "polish/polish_services.hpp"
#include "recording/capture_processor.hpp"
#include "recording/recorder.hpp"
#include "recording/recorder_handle.hpp"
#include "coordinator/timer_queue.hpp"
#include "framework/app.hpp"
#include "persistence/dictionary/dictionary_store.hpp"
#include "persistence/history/history_store.hpp"
#include "persistence/preferences/preferences_store.hpp"
#include "persistence/style_packs/style_pack_store.hpp"
#include "platform/audio_capture.hpp"
#include "platform/clipboard.hpp"
#include "platform/clipboard_watch.hpp"
#include "platform/screen_snip.hpp"
#include "account/ai_requests.hpp"
#include "platform/foreground_window.hpp"
#include "platform/output_mute.hpp"
#include "platform/shell_open.hpp"
#include "polish/correction_rules.hpp"

namespace qm::remote {
class RemoteInput;
}
namespace qm::framework {
class AsyncRuntime;
}
namespace qm::coord {

class Coordinator;

// The QA panel's window (380 x 440, fixed size, no frame, transparent, always on top, created hidden and
// without the focus).
framework::WindowConfig qa_window_config();

// A microphone recorder that runs: its handle, its runtime-error channel and whether it writes a WAV archive.
struct StartedRecorder {
    std::shared_ptr<recording::RecorderHandle> recorder;
    std::shared_ptr<recording::RecorderErrorChannel> errors;
    bool archiving = false;
};
// Starts a recorder on the named device (none: the default one) into the sink, reporting levels, archiving to the
// path when one is given. Blocks until capture runs, the start failed, its limit passed or `stop` was requested.
using RecorderStarter = std::function<std::expected<StartedRecorder, recording::RecorderError>(
    const std::optional<std::string>& device, std::shared_ptr<recording::AudioSink> sink,
    recording::LevelCallback level, const std::optional<std::filesystem::path>& archive, std::stop_token stop)>;

// The capsule state of an AI reply, kept while a dictation holds the capsule and shown once it has ended.
struct ReplyCapsuleState {
    std::uint64_t generation = 0;  // of the reply's task
    CapsuleState state = CapsuleState::Polishing;
    std::string message;
    std::optional<std::uint32_t> inserted_chars;
    bool final = false;             // the reply's outcome (its task has ended), not a step of it
    std::uint64_t idle_after_ms = 0;  // a final state goes back to idle this long after it is shown; 0: it stays
};

// The facilities the Coordinator works through. Every member left empty is filled by with_defaults() with this
// build's own implementation; tests put doubles in.
struct CoordinatorServices {
    std::shared_ptr<Clock> clock;
    framework::AsyncRuntime* runtime = nullptr;  // the shared runtime when null
    std::shared_ptr<platform::WindowManager> windows;
    std::shared_ptr<platform::OutputEndpoint> output;
    std::shared_ptr<platform::Clipboard> clipboard;
    std::shared_ptr<platform::ShellOpener> shell_opener;
    std::shared_ptr<asr::SpeechBackends> speech;
    std::shared_ptr<asr::LocalEngines> local_engines;
    std::shared_ptr<insertion::InsertionServices> insertion;
    std::shared_ptr<polish::PolishServices> polish;
    std::shared_ptr<account::AccountServices> account;
    std::shared_ptr<ShellServices> shell;
    std::shared_ptr<medical::MedicalCases> medical;
    std::shared_ptr<hotkeys::HotkeyRuntime> hotkeys;
    std::shared_ptr<DictationControl> dictation;
    // Whether the system's microphone consent denies this program (the privacy switches of the consent store).
    std::function<bool()> microphone_consent_denied;
    // Starts the dictation's microphone recorder; the default is this build's recorder over the audio host.
    RecorderStarter start_recorder;
    // Reports a QA failure: stops the QA recorder, closes the question's speech session and shows the text in the
    // QA panel and the capsule (tests may replace it).
    std::function<void(Coordinator&, std::string text)> emit_qa_error;
    // Ends the QA recording, recognises it and answers in the QA panel; error: the failure text (tests may
    // replace it).
    std::function<TextStatus(Coordinator&)> finish_qa_session;
    // Where the microphone recorders capture from (the process's audio host unless given).
    std::shared_ptr<platform::AudioHost> audio_host;
    // The chat-reply assistant: the clipboard's change number, the area-screenshot tool and the companion
    // product's customer library.
    std::shared_ptr<platform::ClipboardChanges> clipboard_changes;
    std::shared_ptr<platform::ScreenSnipTool> snip_tool;
    std::shared_ptr<account::LuchuanContextSource> companion;

    CoordinatorServices with_defaults() const;
};

// One saved input profile and the session it belongs to.
struct ImeSnapshotEntry {
    insertion::ImeProfileSnapshot snapshot;
    SessionId session_id;
};
using ImeSnapshotList = Guarded<std::vector<ImeSnapshotEntry>, LockRank::Nested>;

enum class QaPhase : std::uint8_t { Idle, Recording, Processing };
// "Idle", "Recording", "Processing".
std::string_view qa_phase_name(QaPhase phase);

struct QaMessage {
    std::string role;  // "user" or "assistant"
    std::string content;
    bool operator==(const QaMessage&) const = default;
};

struct QaState {
    bool panel_visible = false;  // the QA panel is shown: the dictation hotkey drives a spoken question
    bool session_active = false;
    QaPhase phase = QaPhase::Idle;
    bool cancel_requested = false;
    // Stopped by a dismissal: ends the answer stream of the current question (a new question gets a fresh one).
    std::stop_source answer_stop;
    bool pinned = false;  // the panel's last pin choice
    std::optional<std::string> selection;
    std::vector<QaMessage> messages;
    SessionId session_id = SessionId(kNilSessionId);
    std::optional<std::string> front_window_title;
    InsertionTarget insertion_target;
};

struct CapsulePlacementKey {
    std::uintptr_t monitor = 0;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool translation = false;
    bool operator==(const CapsulePlacementKey&) const = default;
};

// An end pipeline started by a hotkey edge runs as a task of its own; the edges that arrive meanwhile wait here
// and run in their order once it has returned.
struct HotkeyEdgeLane {
    bool busy = false;
    std::deque<std::function<void()>> queued;
};

struct OutputMuteState {
    // The holders by owner ("dictation", "qa"): a release takes only what its owner took.
    std::map<std::string, std::uint32_t, std::less<>> held_by;
    std::uint32_t holders() const;
    std::optional<bool> saved;  // the endpoint's state before this program muted it
    bool unreachable_noted = false;  // "no sound server" was logged; set again only after a server answered
};

class Coordinator : public std::enable_shared_from_this<Coordinator> {
public:
    // Use init_coordinator().
    Coordinator(CoordinatorServices services, std::shared_ptr<asr::FoundryLocalRuntime> foundry,
                std::shared_ptr<asr::SherpaOnnxRuntime> sherpa);
    ~Coordinator();
    Coordinator(const Coordinator&) = delete;
    Coordinator& operator=(const Coordinator&) = delete;

    // -- operations on the record itself
    void set_app_handle(framework::AppHandle app);
    // A copy of the bound application handle (empty until setup binds it).
    framework::AppHandle app_handle() const;
    prefs::Preferences preferences_snapshot() const;
    DictationPhase dictation_phase() const;
    // The QA panel is shown (the dictation hotkey then drives a spoken question).
    bool qa_panel_visible() const;
    // Makes the credential vault's active speech provider `provider_id`; no write when it already is.
    TextStatus sync_active_asr_provider(const std::string& provider_id);
    TextStatus sync_active_asr_provider_from_prefs();
    // Restores the input profile saved for the session, at most once and only while it is the current session.
    void restore_ime_profile_for_session(const SessionId& session_id);
    // The style pack for the id (falls back as the store defines); error "no enabled style pack available".
    Result<stylepacks::StylePack> resolve_style_pack(std::string_view pack_id) const;
    // Makes the built-in pack of the mode the active pack, saves and broadcasts the preferences and queues a
    // rebuild of the tray menu (through the shell's style-change host).
    TextStatus set_default_polish_mode(const framework::AppHandle& app, prefs::PolishMode mode);

    // -- dictation and the QA panel, as the command line, the tray and the hotkeys reach them
    // Start and end a dictation; both block until the sequence has run. Error: the failure text.
    TextStatus start_dictation();
    TextStatus stop_dictation();
    void cancel_dictation();
    // Shows the QA panel, or dismisses it when visible. Blocks until done.
    void toggle_qa_panel();

    // -- global hotkeys: the supervisors and the registrations
    void spawn_hotkey_supervisor(hotkeys::HotkeySupervisor supervisor);
    void shutdown_hotkey_listener();
    void release_hotkey_manager_on_main_thread();
    void refresh_combo_hotkey_registration();
    void refresh_translation_hotkey_registration();
    void refresh_action_hotkey_registration(int kind);  // kinds 0..3
    // Replaces the hotkey runtime (start-up installs the global hotkeys, coordinator_hotkeys.hpp, before any
    // supervisor starts).
    void set_hotkey_runtime(std::shared_ptr<hotkeys::HotkeyRuntime> runtime) { services_.hotkeys = std::move(runtime); }
    // Remote input (init_coordinator installs it, remote_input/remote_input.hpp; tests may install their own).
    std::shared_ptr<remote::RemoteInput> remote_input() const { return remote_input_.load(); }
    void set_remote_input(std::shared_ptr<remote::RemoteInput> input) { remote_input_.store(std::move(input)); }

    const CoordinatorServices& services() const { return services_; }
    Clock& clock() const { return *services_.clock; }
    // The coding agent (its runs, its window's state, its approvals).
    agent::CodingAgent& coding_agent() { return coding_agent_; }
    framework::AsyncRuntime& runtime() const { return *services_.runtime; }
    TimerQueue& timers() { return *timers_; }

    // -- stores
    std::unique_ptr<history::HistoryStore> history;
    std::unique_ptr<prefs::PreferencesStore> preferences;
    std::unique_ptr<stylepacks::StylePackStore> style_packs;
    std::unique_ptr<vocab::DictionaryStore> dictionary;
    std::unique_ptr<polish::CorrectionRuleStore> correction_rules;

    // -- shared with other parts of the system
    std::shared_ptr<ImeSnapshotList> ime_snapshots = std::make_shared<ImeSnapshotList>("ime_snapshots");
    std::shared_ptr<asr::FoundryLocalRuntime> foundry_runtime;
    std::shared_ptr<asr::SherpaOnnxRuntime> sherpa_runtime;

    // -- state groups, each under its own lock
    Guarded<DictationSessionState, LockRank::Outer> state{"state"};
    // The per-dictation resources, each tagged with the session that stored it: the copied image (an image data
    // URL, read when the session began), the speech session, the microphone recorder and the live insertion.
    SessionSlot<std::string> clipboard_image{"clipboard_image"};
    SessionSlot<OpenedAsrProvider> speech_session{"speech_session"};
    SessionSlot<std::shared_ptr<recording::RecorderHandle>> session_recorder{"session_recorder"};
    SessionSlot<LiveInsertHandle> live_insert{"live_insert"};
    Guarded<HotkeyStatus> listener_status{"listener_status", initial_hotkey_status()};
    Guarded<std::optional<Clock::SteadyTime>> last_accepted_press{"last_accepted_press"};
    Guarded<std::optional<Clock::SteadyTime>, LockRank::Nested> cooldown_until{"cooldown_until"};
    // The last reply draft that could not be pasted, for "fill again"; a new AI task forgets it.
    Guarded<std::optional<std::string>> unfilled_reply{"unfilled_reply"};
    // The AI reply's last capsule state while a dictation holds the capsule (clipboard_reply.hpp).
    Guarded<std::optional<ReplyCapsuleState>> reply_capsule{"reply_capsule"};
    Guarded<QaState> qa_state{"qa_state"};
    Guarded<std::optional<OpenedAsrProvider>> qa_speech_session{"qa_speech_session"};
    Guarded<std::shared_ptr<recording::RecorderHandle>> qa_recorder{"qa_recorder"};
    Guarded<std::optional<CapsulePlacementKey>> capsule_placement{"capsule_placement"};
    // The hotkey edges that wait behind an end pipeline an edge started (hotkey_edges.cpp).
    Guarded<HotkeyEdgeLane> hotkey_edge_lane{"hotkey_edge_lane"};
    Guarded<OutputMuteState> output_mute{"output_mute"};
    Guarded<std::optional<CapsuleState>> last_capsule_state{"last_capsule_state"};

    // The one AI task (chat replies, face advice): begun, cancelled and finished under its own lock.
    AiTask ai_task;
    // The capsule payloads in the order the pages must see them (a late repeat never covers a newer one).
    CapsuleOutbox capsule_outbox;

    // -- lone atomics
    std::atomic<std::uint64_t> capsule_generation{0};
    std::atomic<bool> recording_archive{false};
    std::atomic<bool> trigger_held{false};
    std::atomic<bool> shortcut_recording{false};
    std::atomic<bool> translation{false};

    // Capsule log lines written once per process (the Coordinator lives once per process).
    struct CapsuleLogOnce {
        std::atomic<bool> first_show{false};
        std::atomic<bool> suppressed{false};
        std::atomic<bool> window_missing{false};
        std::atomic<bool> no_activate_fallback{false};
    } capsule_log_once;

private:
    CoordinatorServices services_;
    std::atomic<std::shared_ptr<remote::RemoteInput>> remote_input_;
    Guarded<framework::AppHandle> app_handle_{"app_handle"};
    std::mutex qa_toggle_mutex_;  // one QA panel toggle at a time
    std::unique_ptr<TimerQueue> timers_;
    agent::CodingAgent coding_agent_;
};

// Opens the five stores in the order history, preferences, style packs, dictionary, correction rules; a store that
// cannot be opened is replaced by its temp-folder fallback with an ERROR line. Never fails.
std::shared_ptr<Coordinator> init_coordinator(std::shared_ptr<asr::FoundryLocalRuntime> foundry,
                                              std::shared_ptr<asr::SherpaOnnxRuntime> sherpa,
                                              CoordinatorServices services = {});

}  // namespace qm::coord
