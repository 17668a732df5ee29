// A spoken question for the QA panel, started and ended by the dictation hotkey while the panel is shown.
#include "coordinator/dictation/qa_begin.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "coordinator/asr_wiring/readiness.hpp"
#include "coordinator/background_tasks.hpp"
#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/dictation/qa_session.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "core/error.hpp"
#include "core/uuid.hpp"
#include "framework/event_names.hpp"
#include "logging/logger.hpp"
#include "persistence/credentials/credential_accessors.hpp"
#include "recording/recorder.hpp"

namespace qm::coord {

namespace {

using namespace std::chrono_literals;

void close_qa_speech_session(Coordinator& c) {
    std::optional<OpenedAsrProvider> session = c.qa_speech_session.take();
    if (session) close_asr_session(*session);
}

// The QA window shown again after the selection was read, as the panel's own show does.
void show_qa_window_again(const framework::AppHandle& app) {
    if (!app) return;
    auto panel = app.get_window(window::kQa);
    if (!panel) return;
    (void)panel->show();
    (void)panel->set_focus();
}

}  // namespace

std::string_view qa_phase_name(QaPhase phase) {
    switch (phase) {
        case QaPhase::Idle: return "Idle";
        case QaPhase::Recording: return "Recording";
        case QaPhase::Processing: return "Processing";
    }
    return "Idle";
}

void qa_option_edge(Coordinator& c) {
    const QaPhase phase = c.qa_state.with([](const QaState& q) { return q.phase; });
    log::info("[coord] QA option edge (phase={})", qa_phase_name(phase));
    switch (phase) {
        case QaPhase::Idle: run_qa_begin(c); return;
        case QaPhase::Recording: (void)c.services().finish_qa_session(c); return;
        case QaPhase::Processing: return;
    }
}

void run_qa_begin(Coordinator& c) {
    const std::optional<std::string> front_app = capture_insertion_target(c);
    const bool begun = c.qa_state.with([&](QaState& q) {
        if (!q.panel_visible || q.phase != QaPhase::Idle) return false;
        q.phase = QaPhase::Recording;
        q.session_active = true;
        q.cancel_requested = false;
        q.session_id = uuid_v4();
        q.front_window_title = front_app;
        q.selection.reset();
        return true;
    });
    if (!begun) return;
    auto fail = [&](std::string text) { c.services().emit_qa_error(c, std::move(text)); };

    if (auto verified = c.services().account->verify_commercial_session("qa_voice"); !verified) {
        fail(verified.error());
        return;
    }
    c.qa_state.with([](QaState& q) { q.answer_stop = std::stop_source(); });

    // The window the answer goes back to: the foreground one when it belongs to another program.
    if (InsertionTarget foreground = capture_windows_target(c); foreground.captured())
        c.qa_state.with([&](QaState& q) { q.insertion_target = foreground; });
    if (const InsertionTarget target = c.qa_state.with([](const QaState& q) { return q.insertion_target; });
        target.captured())
        (void)restore_insertion_target(c, target);

    std::optional<insertion::SelectionCapture> selection = c.services().insertion->capture_selected_text();
    const framework::AppHandle app = c.app_handle();
    show_qa_window_again(app);
    if (selection) c.qa_state.with([&](QaState& q) { q.selection = selection->text; });

    if (app) {
        const std::vector<QaMessage> messages = c.qa_state.with([](const QaState& q) { return q.messages; });
        nlohmann::json payload = {{"kind", "recording"},
                                  {"selection_preview", selection ? nlohmann::json(selection->text) : nlohmann::json()},
                                  {"messages", qa_messages_json(messages)}};
        (void)app.emit_to(window::kQa, event::kQaState, payload);
    }

    const std::string provider_id = creds::active_asr_provider_id();
    if (auto missing = check_asr_ready()) {
        log::warn("[coord] QA: active ASR credentials missing: {}", *missing);
        fail("缺少 ASR 凭据：" + *missing);
        return;
    }
    if (auto missing = local_engine_missing_message(c, provider_id)) {
        log::warn("[coord] QA: local ASR engine gate failed: {}", *missing);
        fail(*missing);
        return;
    }
    if (auto denied = microphone_denied_message(c)) {
        log::warn("[coord] QA: microphone permission gate failed: {}", *denied);
        fail(*denied);
        return;
    }
    auto opened = open_asr_provider(c, provider_id);
    if (!opened) {
        log::error("[coord] QA active ASR init failed: {}", opened.error());
        fail("ASR 初始化失败: " + opened.error());
        return;
    }
    std::shared_ptr<asr::AudioSink> sink = provider_sink(*opened);
    c.qa_speech_session.set(std::move(*opened));

    recording::LevelCallback level = qa_level_callback(c);
    const std::optional<std::string> device = preferred_microphone(c);
    stop_mic_preview_monitor(c, "QA recorder");
    acquire_output_mute(c, kOwnerQa);
    // A dismissal of the panel ends the wait for the microphone.
    const std::stop_token dismissed = c.qa_state.with([](const QaState& q) { return q.answer_stop.get_token(); });
    auto started = c.services().start_recorder(device, std::move(sink), std::move(level), std::nullopt, dismissed);
    if (!started) {
        log::error("[coord] QA recorder start failed: {}", started.error().message());
        const std::string text = started.error().user_text();
        close_qa_speech_session(c);
        release_recording_resources(c, kOwnerQa);
        fail("录音启动失败: " + text);
        return;
    }
    c.qa_recorder.set(std::move(started->recorder));
    c.recording_archive.store(started->archiving);
    const SessionId qa_session = c.qa_state.with([](const QaState& q) { return q.session_id; });
    watch_qa_recorder_errors(c, started->errors, qa_session);

    // The streaming providers connect now and receive the audio recorded meanwhile.
    std::optional<std::string> flush_error = c.qa_speech_session.with([](std::optional<OpenedAsrProvider>& slot) {
        return slot ? std::optional<OpenedAsrProvider>(*slot) : std::nullopt;
    }).and_then([](OpenedAsrProvider provider) { return flush_deferred_qa_audio(provider); });
    const bool cancelled = c.qa_state.with([](const QaState& q) { return q.cancel_requested; });
    if (flush_error && !cancelled) {
        log::error("[coord] QA: open ASR session failed: {}", *flush_error);
        stop_qa_recorder(c);
        close_qa_speech_session(c);
        fail("ASR 连接失败: " + *flush_error);
        return;
    }

    // A dismissal while connecting closes the connection itself: that failure is the cancel, not an error.
    if (cancelled) {
        if (flush_error) log::error("[coord] QA: open ASR session failed: {}", *flush_error);
        log::info("[coord] QA cancel raced during open_session — aborting begin");
        end_qa_recording(c);
        return;
    }
    emit_capsule_state(c, CapsuleState::Recording, 0.0f, 0, std::nullopt, std::nullopt);
}

void end_qa_recording(Coordinator& c) {
    close_qa_speech_session(c);
    stop_qa_recorder(c);
    c.qa_state.with([](QaState& q) {
        q.phase = QaPhase::Idle;
        q.session_active = false;
    });
}

void dismiss_qa_session(Coordinator& c) { qa_window_dismiss(c); }

TextStatus finish_qa_session_without_panel(Coordinator& c) {
    end_qa_recording(c);
    log::warn("[coord] QA answer unavailable: {}", kQaAnswerUnavailable);
    return std::unexpected(std::string(kQaAnswerUnavailable));
}

}  // namespace qm::coord
