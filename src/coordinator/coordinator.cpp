#include "coordinator/coordinator.hpp"

#include "asr/cloud_speech_backends.hpp"
#include "chat_bridge/luchuan_snapshot.hpp"
#include "core/error.hpp"
#include "framework/event_names.hpp"
#include "recording/microphone_permission.hpp"

#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "coordinator/background_tasks.hpp"
#include "coordinator/dictation/coding_agent_voice.hpp"
#include "coordinator/dictation/qa_begin.hpp"
#include "coordinator/dictation/qa_session.hpp"
#include "coordinator/dictation/session_dictation.hpp"
#include "coordinator/remote_input/remote_input.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"
#include "persistence/credentials/credential_accessors.hpp"
#include "platform/known_folders.hpp"

namespace qm::coord {

CoordinatorServices CoordinatorServices::with_defaults() const {
    CoordinatorServices s = *this;
    if (!s.clock) s.clock = system_clock();
    if (!s.runtime) s.runtime = &framework::async_runtime();
    if (!s.windows) s.windows = platform::default_window_manager();
    if (!s.output) s.output = platform::default_output_endpoint();
    if (!s.clipboard) s.clipboard = platform::default_clipboard();
    if (!s.shell_opener) s.shell_opener = platform::default_shell_opener();
    if (!s.speech) s.speech = std::make_shared<asr::CloudSpeechBackends>(s.clock);
    if (!s.local_engines) s.local_engines = std::make_shared<asr::UnavailableLocalEngines>();
    if (!s.insertion) {
        insertion::InsertionFacilities facilities;
        facilities.clipboard = s.clipboard;
        facilities.windows = s.windows;
        s.insertion = std::make_shared<insertion::DesktopInsertionServices>(facilities);
    }
    if (!s.polish) s.polish = std::make_shared<polish::UnavailablePolishServices>();
    if (!s.account) s.account = std::make_shared<account::UnavailableAccountServices>();
    if (!s.shell) s.shell = std::make_shared<FrameworkShellServices>();
    if (!s.medical) s.medical = std::make_shared<medical::UnavailableMedicalCases>();
    if (!s.hotkeys) s.hotkeys = std::make_shared<hotkeys::UnavailableHotkeyRuntime>();
    if (!s.dictation) s.dictation = std::make_shared<SessionDictation>();
    if (!s.microphone_consent_denied)
        s.microphone_consent_denied = [] { return recording::microphone_consent_denied(); };
    if (!s.audio_host) s.audio_host = platform::default_audio_host();
    if (!s.start_recorder)
        s.start_recorder = [options = recording::RecorderOptions{s.audio_host, s.clock}](
                               const std::optional<std::string>& device, std::shared_ptr<recording::AudioSink> sink,
                               recording::LevelCallback level, const std::optional<std::filesystem::path>& archive,
                               std::stop_token stop) -> std::expected<StartedRecorder, recording::RecorderError> {
            recording::RecorderOptions with_stop = options;
            with_stop.stop = std::move(stop);
            auto started = recording::start_recorder(device, std::move(sink), std::move(level), archive, with_stop);
            if (!started) return std::unexpected(started.error());
            return StartedRecorder{std::shared_ptr<recording::RecorderHandle>(std::move(started->recorder)),
                                   std::move(started->errors), started->archiving};
        };
    if (!s.clipboard_changes) s.clipboard_changes = platform::clipboard_changes_for(s.clipboard);
    if (!s.snip_tool) s.snip_tool = platform::default_screen_snip_tool();
    if (!s.companion) s.companion = std::make_shared<chat_bridge::LuchuanSnapshotSource>();
    if (!s.emit_qa_error) s.emit_qa_error = coord::emit_qa_error;
    if (!s.finish_qa_session) s.finish_qa_session = coord::finish_qa_session;
    return s;
}

Coordinator::Coordinator(CoordinatorServices services, std::shared_ptr<asr::FoundryLocalRuntime> foundry,
                         std::shared_ptr<asr::SherpaOnnxRuntime> sherpa)
    : foundry_runtime(std::move(foundry)),
      sherpa_runtime(std::move(sherpa)),
      services_(services.with_defaults()),
      timers_(std::make_unique<TimerQueue>(services_.clock)),
      coding_agent_({.clock = services_.clock,
                     .emit = [this](const nlohmann::json& payload) { emit_coding_agent_event(*this, payload); }}) {
    state.with([&](DictationSessionState& s) { s.started_at = services_.clock->steady_now(); });
    services_.dictation->attach(*this);
}

Coordinator::~Coordinator() = default;

void Coordinator::set_app_handle(framework::AppHandle app) {
    // The window manager learns the program's own capsule window by its native handle.
    if (app) {
        if (auto capsule = app.get_window(window::kCapsule)) {
            if (auto handle = capsule->native_handle())
                services_.windows->announce_own_window(kCapsuleNativeTitle, handle->value);
        }
    }
    app_handle_.set(std::move(app));
}

framework::AppHandle Coordinator::app_handle() const { return app_handle_.copy(); }

prefs::Preferences Coordinator::preferences_snapshot() const { return preferences->snapshot(); }

DictationPhase Coordinator::dictation_phase() const {
    return state.with([](const DictationSessionState& s) { return s.phase; });
}

bool Coordinator::qa_panel_visible() const {
    return qa_state.with([](const QaState& q) { return q.panel_visible; });
}

TextStatus Coordinator::sync_active_asr_provider(const std::string& provider_id) {
    // The stored id decides: the effective id of a stored entry that holds nothing falls back, and comparing it
    // would leave a stale stored id in place.
    if (creds::stored_active_asr_provider_id() == provider_id) return {};
    if (auto written = creds::set_active_asr_provider_id(provider_id); !written)
        return std::unexpected(written.error().message());
    return {};
}

TextStatus Coordinator::sync_active_asr_provider_from_prefs() {
    return sync_active_asr_provider(preferences_snapshot().activeAsrProvider);
}

void Coordinator::restore_ime_profile_for_session(const SessionId& session_id) {
    std::optional<insertion::ImeProfileSnapshot> kept =
        state.with_nested(*ime_snapshots, [&](DictationSessionState& current, std::vector<ImeSnapshotEntry>& entries) {
            std::optional<insertion::ImeProfileSnapshot> found;
            auto it = std::find_if(entries.begin(), entries.end(),
                                   [&](const ImeSnapshotEntry& e) { return e.session_id == session_id; });
            if (it == entries.end()) return found;
            ImeSnapshotEntry entry = std::move(*it);
            entries.erase(it);
            if (session_id == current.session_id) found = std::move(entry.snapshot);
            return found;
        });
    // The input profile is switched back after both locks are released.
    if (kept) services_.insertion->restore_saved_ime_profile(std::move(*kept));
}

Result<stylepacks::StylePack> Coordinator::resolve_style_pack(std::string_view pack_id) const {
    return stylepacks::resolve_style_pack(*style_packs, pack_id);
}

std::shared_ptr<Coordinator> init_coordinator(std::shared_ptr<asr::FoundryLocalRuntime> foundry,
                                              std::shared_ptr<asr::SherpaOnnxRuntime> sherpa,
                                              CoordinatorServices services) {
    auto c = std::make_shared<Coordinator>(std::move(services), std::move(foundry), std::move(sherpa));
    const auto& clock = c->services().clock;

    if (auto store = history::open_history_store(clock)) {
        c->history = std::move(*store);
    } else {
        log::error("[coord] HistoryStore init failed: {}; 降级为空历史记录", store.error().message());
        c->history = std::make_unique<history::HistoryStore>(history::history_fallback_path(), clock);
    }

    if (auto store = prefs::open_preferences_store()) {
        c->preferences = std::make_unique<prefs::PreferencesStore>(std::move(*store));
    } else {
        log::error("[coord] PreferencesStore init failed: {}; 降级为默认偏好设置", store.error().message());
        c->preferences = std::make_unique<prefs::PreferencesStore>(prefs::fallback_preferences_store());
    }

    if (auto store = stylepacks::open_style_pack_store(*c->preferences, clock)) {
        c->style_packs = std::move(*store);
    } else {
        log::error("[coord] StylePackStore init failed: {}; 降级为空样式包列表", store.error().message());
        c->style_packs = stylepacks::fallback_style_pack_store(clock);
    }

    if (auto store = vocab::open_dictionary_store(clock)) {
        c->dictionary = std::move(*store);
    } else {
        log::error("[coord] DictionaryStore init failed: {}; 降级为空词库", store.error().message());
        c->dictionary = std::make_unique<vocab::DictionaryStore>(vocab::dictionary_fallback_path(), clock);
    }

    if (auto store = polish::open_correction_rule_store()) {
        c->correction_rules = std::move(*store);
    } else {
        log::error("[coord] CorrectionRuleStore init failed: {}; 降级为空纠错规则", store.error().message());
        c->correction_rules = std::make_unique<polish::CorrectionRuleStore>(polish::correction_rules_fallback_path());
    }
    install_remote_input(*c);
    return c;
}

}  // namespace qm::coord
