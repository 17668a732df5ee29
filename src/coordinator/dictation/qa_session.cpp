// The QA panel's window and events, and the end of a question: recognition, answer, conversation and history.
#include "coordinator/dictation/qa_session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "coordinator/asr_wiring/provider_wiring.hpp"
#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/dictation/qa_begin.hpp"
#include "core/deadline.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "framework/event_names.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

namespace {

using namespace std::chrono_literals;

constexpr double kPanelWidth = 380;
constexpr double kPanelHeight = 440;
constexpr double kMarginCollapsed = 160;
constexpr double kMarginExpanded = 152;
constexpr std::uint64_t kQaErrorIdleDelayMs = 1500;
constexpr auto kLevelInterval = 32ms;

// Set once the panel has been placed (or the attempt failed): later shows keep where it is.
std::atomic<bool> g_panel_placed{false};

std::vector<QaMessage> history_copy(Coordinator& c) {
    return c.qa_state.with([](const QaState& q) { return q.messages; });
}

void emit_to_panel(const framework::AppHandle& app, std::string_view event, const nlohmann::json& payload) {
    if (app) (void)app.emit_to(window::kQa, event, payload);
}

// A state event that carries the conversation as it stands.
void emit_with_messages(Coordinator& c, nlohmann::json payload) {
    const framework::AppHandle app = c.app_handle();
    if (!app) return;
    payload["messages"] = qa_messages_json(history_copy(c));
    emit_to_panel(app, event::kQaState, payload);
}

void set_idle_phase(QaState& q) {
    q.phase = QaPhase::Idle;
    q.session_active = false;
    q.cancel_requested = false;
}

void close_qa_session_slot(Coordinator& c) {
    if (std::optional<OpenedAsrProvider> session = c.qa_speech_session.take()) close_asr_session(*session);
}

// The first placement: bottom-centred on the panel's monitor, above the capsule.
void place_panel_once(Coordinator& c, framework::Window& panel) {
    if (g_panel_placed.exchange(true)) return;
    auto monitor = panel.current_monitor();
    if (!monitor) {
        log::warn("[qa] position before first show failed: {}", monitor.error().message());
        return;
    }
    if (!*monitor) return;
    const framework::Monitor& m = **monitor;
    const double s = std::max(m.scale_factor, 0.1);
    const double margin = c.services().shell->capsule_collapsed() ? kMarginCollapsed : kMarginExpanded;
    const double w = static_cast<double>(m.size.width) / s;
    const double h = static_cast<double>(m.size.height) / s;
    const double x = std::max((w - kPanelWidth) / 2, 0.0) + static_cast<double>(m.position.x) / s;
    const double y = std::max(h - margin - kPanelHeight, 0.0) + static_cast<double>(m.position.y) / s;
    if (auto sized = panel.set_size(framework::LogicalSize{kPanelWidth, kPanelHeight}); !sized) {
        log::warn("[qa] position before first show failed: {}", sized.error().message());
        return;
    }
    if (auto placed = panel.set_position(framework::LogicalPosition{x, y}); !placed)
        log::warn("[qa] position before first show failed: {}", placed.error().message());
}

// Final recognition of a question, by the session's kind, within 30 seconds.
struct Recognised {
    std::string text;
    std::uint64_t audio_ms = 0;
};
struct QaRecognitionFailure {
    std::string panel_text;   // what the panel shows
    std::string result_text;  // what the question's end returns
    bool quiet = false;       // a cancelled local transcription: the question ends without an error
};

std::expected<Recognised, QaRecognitionFailure> qa_streaming_final(Coordinator& c,
                                                                   std::shared_ptr<asr::StreamingAsrClient> client,
                                                                   std::string_view label, std::string_view timeout_log,
                                                                   std::string_view result_text) {
    if (auto finished = client->finish(); !finished)
        log::error("[coord] QA: {}send last frame failed: {}", label, asr::asr_error_message(finished.error()));
    using Final = std::expected<asr::FinalTranscript, asr::AsrError>;
    auto final_text =
        run_with_deadline<Final>(c.clock(), kQaRecognitionLimit, [client](std::stop_token) { return client->await_final(); });
    if (!final_text) {
        log::error("{}", fmt::format(fmt::runtime(timeout_log), kQaRecognitionLimit.count()));
        client->close();  // the abandoned wait returns
        return std::unexpected(QaRecognitionFailure{"识别超时", std::string(result_text)});
    }
    if (!*final_text) {
        const std::string e = asr::asr_error_message(final_text->error());
        log::error("[coord] QA: {}await final failed: {}", label, e);
        return std::unexpected(QaRecognitionFailure{"识别失败: " + e, e});
    }
    return Recognised{final_text->value().text, final_text->value().duration_ms};
}

std::expected<Recognised, QaRecognitionFailure> qa_batch_final(
    Coordinator& c, std::string_view name, std::string_view result_text,
    std::function<asr::TranscriptOrError(std::stop_token)> run) {
    auto result = run_with_deadline<asr::TranscriptOrError>(c.clock(), kQaRecognitionLimit, std::move(run));
    if (!result) {
        log::error("[coord] QA: {} 全局超时 {} 秒", name, kQaRecognitionLimit.count());
        return std::unexpected(QaRecognitionFailure{"识别超时", std::string(result_text)});
    }
    if (!*result) {
        log::error("[coord] QA: {} transcribe failed: {}", name, result->error());
        return std::unexpected(QaRecognitionFailure{"识别失败: " + result->error(), result->error()});
    }
    return Recognised{result->value().text, result->value().duration_ms};
}

std::expected<Recognised, QaRecognitionFailure> qa_local_final(Coordinator& c, const asr::TextOrError& result,
                                                               std::string_view engine, std::uint64_t audio_ms) {
    if (result) return Recognised{*result, audio_ms};
    if (c.qa_state.with([](const QaState& q) { return q.cancel_requested; })) {
        log::info("[coord] QA {} transcribe cancelled — discarding transcript", engine);
        return std::unexpected(QaRecognitionFailure{{}, result.error(), true});
    }
    log::error("[coord] QA {} transcribe failed: {}", engine, result.error());
    return std::unexpected(QaRecognitionFailure{"本地识别失败: " + result.error(), result.error()});
}

std::expected<Recognised, QaRecognitionFailure> qa_final_recognition(Coordinator& c, OpenedAsrProvider& provider,
                                                                     const SessionId& session) {
    if (auto* v = std::get_if<VolcengineProvider>(&provider))
        return qa_streaming_final(c, v->client, "", "[coord] QA: 全局超时 {} 秒 - 强制恢复", "global timeout");
    if (auto* b = std::get_if<BailianProvider>(&provider))
        return qa_streaming_final(c, b->client, "Bailian ", "[coord] QA: Bailian 全局超时 {} 秒",
                               "bailian global timeout");
    if (auto* m = std::get_if<MimoProvider>(&provider)) {
        auto speech = c.services().speech;
        return qa_batch_final(c, "MiMo ASR", "mimo global timeout",
                           [speech, settings = m->settings, audio = m->audio](std::stop_token stop) {
                               return speech->mimo_transcribe(settings, *audio, stop);
                           });
    }
    if (auto* w = std::get_if<WhisperCompatibleProvider>(&provider)) {
        auto speech = c.services().speech;
        return qa_batch_final(c, "whisper", "whisper global timeout",
                           [speech, settings = w->settings](std::stop_token stop) {
                               return speech->whisper_transcribe(settings, stop);
                           });
    }
    const ReleaseOwner owner{ReleaseKind::Qa, session};
    if (auto* f = std::get_if<FoundryLocalProvider>(&provider)) {
        const std::uint64_t audio_ms = buffered_audio_ms(*f->provider.audio);
        auto result = c.services().local_engines->foundry_transcribe(f->provider, kQaRecognitionLimit);
        schedule_foundry_release(c, owner);
        return qa_local_final(c, result, "Foundry Local Whisper", audio_ms);
    }
    auto& s = std::get<SherpaLocalProvider>(provider);
    auto result = s.session->transcribe(kQaRecognitionLimit);
    schedule_sherpa_release(c, owner);
    return qa_local_final(c, result, "sherpa-onnx", 0);
}

// Drops the question's user entry again (a failed or cancelled answer leaves the conversation as it was).
void drop_last_entry(Coordinator& c) {
    c.qa_state.with([](QaState& q) {
        if (!q.messages.empty()) q.messages.pop_back();
    });
}

void append_qa_history(Coordinator& c, const std::string& question, const std::string& answer,
                       std::optional<std::string> front_app, std::uint64_t audio_ms) {
    history::DictationSession entry;
    entry.id = uuid_v4();
    entry.created_at = timefmt::to_rfc3339_utc(c.clock().now());
    entry.raw_transcript = question;
    entry.final_text = answer;
    entry.mode = prefs::PolishMode::Raw;
    entry.translation_active = false;
    entry.app_name = std::move(front_app);
    entry.insert_status = history::InsertStatus::CopiedFallback;
    entry.error_code = "qaSession";
    entry.duration_ms = audio_ms;
    const prefs::Preferences fresh = c.preferences_snapshot();
    if (auto appended = history::append_history_entry(*c.history, std::move(entry), fresh.historyRetentionDays,
                                                      fresh.historyMaxEntries);
        !appended)
        log::error("[coord] QA history append failed: {}", appended.error().full_text());
}

std::uint64_t conversation_chars(const std::vector<QaMessage>& messages) {
    std::uint64_t n = 0;
    for (const auto& m : messages) n += utf::count_scalars(m.content);
    return n;
}

// From the question on: the user entry, "thinking", the streamed answer, the answer report, the conversation and
// the history entry.
TextStatus answer_question(Coordinator& c, const std::string& question, std::uint64_t audio_ms) {
    const std::string event_id = c.qa_state.with([](const QaState& q) { return std::string(q.session_id); }) + ".qa";
    c.qa_state.with([&](QaState& q) {
        const std::string selection = q.selection ? std::string(text::trim(*q.selection)) : std::string();
        std::string content = question;
        if (q.messages.empty() && !selection.empty())
            content = "# 选区原文\n" + selection + "\n\n# 我的问题\n" + question;
        q.messages.push_back({"user", std::move(content)});
    });
    emit_with_messages(c, {{"kind", "thinking"}});
    emit_capsule_state(c, CapsuleState::Polishing, 0.0f, 0, std::nullopt, std::nullopt);

    const prefs::Preferences prefs = c.preferences_snapshot();
    struct Copied {
        std::vector<QaMessage> history;
        std::optional<std::string> front_app;
        SessionId session;
    };
    const Copied copied = c.qa_state.with([](const QaState& q) {
        return Copied{q.messages, q.front_window_title, q.session_id};
    });
    polish::QaAnswerInputs inputs;
    for (const auto& m : copied.history) inputs.history.emplace_back(m.role, m.content);
    inputs.working_languages = prefs.workingLanguages;
    inputs.chinese_script = prefs.chineseScriptPreference;
    inputs.output_language = prefs.outputLanguagePreference;
    inputs.front_app = copied.front_app;
    inputs.thinking = prefs.llmThinkingEnabled;

    std::weak_ptr<Coordinator> weak = c.weak_from_this();
    const SessionId own = copied.session;
    auto on_delta = [weak, own](std::string_view piece) {
        auto self = weak.lock();
        if (!self) return;
        if (self->qa_state.with([](const QaState& q) { return q.session_id; }) != own) return;
        emit_to_panel(self->app_handle(), event::kQaState, {{"kind", "answer_delta"}, {"chunk", piece}});
    };
    auto answer = c.services().polish->stream_qa_answer(
        inputs, on_delta, c.qa_state.with([](const QaState& q) { return q.answer_stop.get_token(); }));
    // A dismissal ends the question quietly, also when it stopped the stream before any text came (the stream then
    // reports a failure that nobody asked to see).
    if (c.qa_state.with([](const QaState& q) { return q.cancel_requested; })) {
        log::info("[coord] QA cancel detected before answer — discarding");
        drop_last_entry(c);
        emit_qa_idle(c);
        return {};
    }
    if (!answer) {
        log::error("[coord] QA: LLM answer failed: {}", answer.error());
        drop_last_entry(c);
        c.services().emit_qa_error(c, "回答失败: " + answer.error());
        return std::unexpected(answer.error());
    }
    c.qa_state.with([&](QaState& q) { q.messages.push_back({"assistant", *answer}); });
    emit_with_messages(c, {{"kind", "answer"}});
    emit_capsule_state(c, CapsuleState::Idle, 0.0f, 0, std::nullopt, std::nullopt);
    if (prefs.qaSaveHistory) append_qa_history(c, question, *answer, copied.front_app, audio_ms);
    c.qa_state.with([](QaState& q) {
        q.phase = QaPhase::Idle;
        q.session_active = false;
    });
    // The report goes apart: the question is over once its answer is shown, and the report's failure never
    // replaces it.
    report_usage(c, TextUsage{event_id, "qa_answer", conversation_chars(copied.history), utf::count_scalars(*answer)},
                 "[commercial] QA answer usage report failed");
    return {};
}

}  // namespace

nlohmann::json qa_messages_json(const std::vector<QaMessage>& messages) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : messages) out.push_back({{"role", m.role}, {"content", m.content}});
    return out;
}

void show_qa_panel(Coordinator& c) {
    const std::optional<std::string> front_app = capture_insertion_target(c);
    const InsertionTarget target = capture_windows_target(c);
    c.qa_state.with([&](QaState& q) {
        q.panel_visible = true;
        q.messages.clear();
        q.selection.reset();
        q.front_window_title = front_app;
        q.insertion_target = target;
    });
    if (c.dictation_phase() == DictationPhase::Idle)
        emit_capsule_state(c, CapsuleState::Idle, 0.0f, 0, std::nullopt, std::nullopt);

    if (framework::AppHandle app = c.app_handle()) {
        std::optional<framework::Window> panel = app.get_window(window::kQa);
        if (!panel) {
            auto built = app.create_window(qa_window_config());
            if (!built) {
                log::warn("[qa] lazy window create failed: {}", built.error().message());
                log::info("[qa] show 跳过：qa 窗口不存在 (content_kind={})", "idle");
            } else {
                panel = *built;
            }
        }
        if (panel) {
            place_panel_once(c, *panel);
            if (auto shown = panel->show(); !shown) {
                log::warn("[qa] show_no_activate failed; falling back to window.show()");
                if (auto again = panel->show(); !again) log::warn("[qa] show fallback failed: {}", again.error().message());
            } else {
                (void)panel->set_focus();
            }
            emit_to_panel(app, event::kQaState, {{"kind", "idle"}});
        }
        emit_to_panel(app, event::kQaState, {{"kind", "idle"}, {"messages", nlohmann::json::array()}});
    }
    log::info("[coord] QA panel opened (awaiting Option to record)");
}

void qa_window_dismiss(Coordinator& c) {
    const QaPhase was = c.qa_state.with([](QaState& q) {
        if (q.phase != QaPhase::Idle) q.cancel_requested = true;
        return q.phase;
    });
    if (was != QaPhase::Idle) {
        // Outside the lock: the stop runs the stream's own stop callbacks.
        c.qa_state.with([](const QaState& q) { return q.answer_stop; }).request_stop();
        stop_qa_recorder(c);
        close_qa_session_slot(c);
        if (was == QaPhase::Recording) {
            // A start still under way sees the cancel flag (kept set) and gives back what it opened.
            c.qa_state.with([](QaState& q) {
                q.phase = QaPhase::Idle;
                q.session_active = false;
            });
        }
        log::info("[coord] QA session cancelled (was {})", qa_phase_name(was));
    }
    // The question's own end clears the phase and the cancel flag of a question being answered.
    c.qa_state.with([](QaState& q) {
        q.pinned = false;
        q.panel_visible = false;
        q.messages.clear();
        q.selection.reset();
        q.front_window_title.reset();
        q.insertion_target = InsertionTarget{};
    });
    if (framework::AppHandle app = c.app_handle())
        if (auto panel = app.get_window(window::kQa)) (void)panel->hide();
    emit_capsule_state(c, CapsuleState::Idle, 0.0f, 0, std::nullopt, std::nullopt);
    log::info("[coord] QA panel closed, history cleared");
}

void qa_window_pin(Coordinator& c, bool pinned) {
    c.qa_state.with([&](QaState& q) { q.pinned = pinned; });
    log::info("[coord] QA window pinned={}", pinned);
}

void emit_qa_idle(Coordinator& c) {
    emit_with_messages(c, {{"kind", "idle"}});
    emit_capsule_state(c, CapsuleState::Idle, 0.0f, 0, std::nullopt, std::nullopt);
    c.qa_state.with([](QaState& q) {
        set_idle_phase(q);
        q.selection.reset();
    });
}

void emit_qa_error(Coordinator& c, std::string text) {
    stop_qa_recorder(c);
    close_qa_session_slot(c);
    emit_with_messages(c, {{"kind", "error"}, {"error", text}});
    emit_capsule_state(c, CapsuleState::Error, 0.0f, 0, text, std::nullopt);
    schedule_capsule_idle(c, kQaErrorIdleDelayMs);
    c.qa_state.with(set_idle_phase);
}

recording::LevelCallback qa_level_callback(Coordinator& c) {
    struct Throttle {
        std::mutex mutex;
        std::optional<Clock::SteadyTime> last;
    };
    auto throttle = std::make_shared<Throttle>();
    std::weak_ptr<Coordinator> weak = c.weak_from_this();
    return [weak, throttle](float level) {
        auto self = weak.lock();
        if (!self) return;
        if (self->qa_state.with([](const QaState& q) { return q.phase; }) != QaPhase::Recording) return;
        const auto now = self->clock().steady_now();
        {
            std::lock_guard lock(throttle->mutex);
            if (throttle->last &&
                std::chrono::duration_cast<std::chrono::milliseconds>(now - *throttle->last) <= kLevelInterval)
                return;
            throttle->last = now;
        }
        const double value = static_cast<double>(level);
        emit_to_panel(self->app_handle(), event::kQaLevel,
                      {{"level", std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr)}});
        emit_capsule_state(*self, CapsuleState::Recording, level, 0, std::nullopt, std::nullopt);
    };
}

TextStatus finish_qa_session(Coordinator& c) {
    const bool ending = c.qa_state.with([](QaState& q) {
        if (q.phase != QaPhase::Recording) return false;
        q.phase = QaPhase::Processing;
        return true;
    });
    if (!ending) return {};
    emit_capsule_state(c, CapsuleState::Transcribing, 0.0f, 0, std::nullopt, std::nullopt);
    emit_to_panel(c.app_handle(), event::kQaState, {{"kind", "loading"}});
    stop_qa_recorder(c);

    std::optional<OpenedAsrProvider> session = c.qa_speech_session.take();
    if (!session) {
        c.qa_state.with(set_idle_phase);
        return {};
    }
    const SessionId session_id = c.qa_state.with([](const QaState& q) { return q.session_id; });
    auto recognised = qa_final_recognition(c, *session, session_id);
    if (!recognised) {
        if (recognised.error().quiet) {
            emit_qa_idle(c);
            return {};
        }
        c.services().emit_qa_error(c, recognised.error().panel_text);
        return std::unexpected(recognised.error().result_text);
    }
    if (c.qa_state.with([](const QaState& q) { return q.cancel_requested; })) {
        log::info("[coord] QA cancel detected after ASR — discarding transcript");
        emit_qa_idle(c);
        return {};
    }
    const std::string question(text::trim(recognised->text));
    if (question.empty()) {
        log::info("[coord] QA: empty transcript → silent dismiss");
        emit_qa_idle(c);
        return {};
    }
    // The question's audio is reported apart: the answer waits neither for the account service nor on its verdict.
    report_usage(c, AudioUsage{std::string(session_id) + ".qa", static_cast<double>(recognised->audio_ms) / 1000.0},
                 "[commercial] QA audio usage report failed");
    return answer_question(c, question, recognised->audio_ms);
}

TextStatus submit_qa_text(Coordinator& c, std::string_view text) {
    const std::string question(text::trim(text));
    if (question.empty()) return std::unexpected(std::string(kQaEmptyQuestion));
    enum class Gate { Open, Closed, Busy };
    const Gate gate = c.qa_state.with([](QaState& q) {
        if (!q.panel_visible) return Gate::Closed;
        if (q.phase != QaPhase::Idle) return Gate::Busy;
        q.phase = QaPhase::Processing;
        q.session_active = true;
        q.cancel_requested = false;
        q.session_id = uuid_v4();
        q.selection.reset();
        return Gate::Open;
    });
    if (gate == Gate::Closed) return std::unexpected(std::string(kQaPanelClosed));
    if (gate == Gate::Busy) return std::unexpected(std::string(kQaBusy));
    c.qa_state.with([](QaState& q) { q.answer_stop = std::stop_source(); });
    log::info("[coord] QA typed question ({} chars)", utf::count_scalars(question));
    return answer_question(c, question, 0);
}

}  // namespace qm::coord
