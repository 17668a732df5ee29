// The end pipeline's first stage: leave Listening, stop the recorder, take the final transcript from the session's
// recognizer (with two silent retries from the archived recording), and end on a failure or a blank transcript.
#include "coordinator/dictation/end_pipeline.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <variant>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "core/utf.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "coordinator/retranscribe.hpp"
#include "logging/logger.hpp"
#include "persistence/dictionary/hotword_lists.hpp"
#include "core/deadline.hpp"

namespace qm::coord {

namespace {

struct RecognitionFailure {
    std::string capsule_text;
    std::string result_text;
};

// What the recognition step ends with: a transcript, a failure, or an ending of its own (a cancelled local engine).
struct Recognition {
    std::optional<asr::FinalTranscript> transcript;
    std::optional<RecognitionFailure> failure;
    std::optional<TextStatus> finished;
};

using StreamingFinal = std::expected<asr::FinalTranscript, asr::AsrError>;

std::string failed_text(std::string_view error) { return "识别失败: " + std::string(error); }

Recognition streaming_final(Coordinator& c, const SessionId& session, const std::shared_ptr<StreamingAsrClient>& client,
                            bool volcengine) {
    Recognition out;
    if (auto sent = client->finish(); !sent) {
        if (volcengine)
            log::error("[coord] send last frame failed: {}", asr::asr_error_message(sent.error()));
        else
            log::error("[coord] Bailian send last frame failed: {}", asr::asr_error_message(sent.error()));
    }
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kFinalRecognitionLimit).count();
    auto result = run_with_deadline<StreamingFinal>(c.clock(), kFinalRecognitionLimit,
                                                            [client](std::stop_token) { return client->await_final(); });
    if (!result) {
        if (volcengine)
            log::error("[coord] 全局超时 {} 秒 - 强制恢复", limit);
        else
            log::error("[coord] Bailian 全局超时 {} 秒", limit);
        client->close();
        out.failure = RecognitionFailure{std::string(kRecognitionTimeoutText),
                                         volcengine ? "global timeout" : "bailian global timeout"};
    } else if (!*result) {
        const std::string text = asr::asr_error_message(result->error());
        if (volcengine) {
            log::error("[coord] await final failed: {}", text);
            out.failure = RecognitionFailure{asr_failure_user_message(result->error()), text};
        } else {
            log::error("[coord] Bailian await final failed: {}", text);
            out.failure = RecognitionFailure{failed_text(text), text};
        }
        client->close();
    } else {
        out.transcript = std::move(**result);
    }
    return out;
}

}  // namespace

std::uint64_t whisper_limit_seconds(double audio_seconds) {
    const double half = std::ceil(audio_seconds * 0.5);
    const std::uint64_t rounded = half >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(std::max(0.0, half));
    const std::uint64_t t = rounded > UINT64_MAX - 20 ? UINT64_MAX : rounded + 20;
    return std::max<std::uint64_t>(30, t);
}

namespace {

Recognition batch_final(Coordinator& c, std::function<asr::TranscriptOrError(std::stop_token)> call,
                        std::chrono::seconds limit, const std::string& timeout_result,
                        const std::function<void()>& log_timeout, const std::function<void(const std::string&)>& log_error) {
    Recognition out;
    auto result = run_with_deadline<asr::TranscriptOrError>(c.clock(), limit, std::move(call));
    if (!result) {
        log_timeout();
        out.failure = RecognitionFailure{std::string(kRecognitionTimeoutText), timeout_result};
    } else if (!*result) {
        log_error(result->error());
        out.failure = RecognitionFailure{failed_text(result->error()), result->error()};
    } else {
        out.transcript = std::move(**result);
    }
    return out;
}

// Foundry Local and sherpa-onnx: the release is scheduled whatever happened; a failure after a cancel ends quietly.
Recognition local_final(Coordinator& c, const SessionId& session, asr::TextOrError result, std::uint64_t duration_ms,
                        std::string_view engine) {
    Recognition out;
    if (result) {
        out.transcript = asr::FinalTranscript{std::move(*result), duration_ms};
        return out;
    }
    if (session_cancelled_or_replaced(c, session)) {
        log::info("[coord] {} transcribe cancelled — discarding transcript", engine);
        c.restore_ime_profile_for_session(session);
        reset_phase_if_current(c, session);
        out.finished = TextStatus{};
        return out;
    }
    log::error("[coord] {} transcribe failed: {}", engine, result.error());
    out.failure = RecognitionFailure{"本地识别失败: " + result.error(), result.error()};
    return out;
}

Recognition final_recognition(Coordinator& c, const SessionId& session, OpenedAsrProvider& provider,
                              std::optional<TyperOutcome>& live) {
    auto& speech = *c.services().speech;
    if (auto* v = std::get_if<VolcengineProvider>(&provider)) {
        Recognition out = streaming_final(c, session, v->client, true);
        std::optional<std::string> final_text;
        if (out.transcript) final_text = out.transcript->text;
        live = finish_live_insert(c, session, std::move(final_text));
        return out;
    }
    if (auto* b = std::get_if<BailianProvider>(&provider)) return streaming_final(c, session, b->client, false);
    if (auto* m = std::get_if<MimoProvider>(&provider)) {
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kFinalRecognitionLimit);
        return batch_final(
            c,
            [&speech, settings = m->settings, audio = m->audio](std::stop_token stop) {
                return speech.mimo_transcribe(settings, *audio, stop);
            },
            limit, "mimo global timeout", [&] { log::error("[coord] MiMo ASR 全局超时 {} 秒", limit.count()); },
            [](const std::string& e) { log::error("[coord] MiMo ASR transcribe failed: {}", e); });
    }
    if (auto* w = std::get_if<WhisperCompatibleProvider>(&provider)) {
        const double audio_seconds = static_cast<double>(buffered_audio_ms(*w->settings.audio)) / 1000.0;
        const std::uint64_t t = whisper_limit_seconds(audio_seconds);
        log::info("[coord] Whisper transcribe: audio={:.1f}s timeout={}s", audio_seconds, t);
        const auto limit = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(t, 1u << 30)));
        return batch_final(
            c,
            [&speech, settings = w->settings](std::stop_token stop) { return speech.whisper_transcribe(settings, stop); },
            limit, "whisper global timeout",
            [&] { log::error("[coord] Whisper 动态超时 {}s（音频 {:.1f}s）", t, audio_seconds); },
            [](const std::string& e) { log::error("[coord] whisper transcribe failed: {}", e); });
    }
    if (auto* f = std::get_if<FoundryLocalProvider>(&provider)) {
        auto result = c.services().local_engines->foundry_transcribe(f->provider, kFinalRecognitionLimit);
        schedule_foundry_release(c, ReleaseOwner{ReleaseKind::Dictation, session});
        const std::uint64_t duration = f->provider.audio ? buffered_audio_ms(*f->provider.audio) : 0;
        return local_final(c, session, std::move(result), duration, "Foundry Local Whisper");
    }
    auto& sherpa = std::get<SherpaLocalProvider>(provider);
    asr::TextOrError result = sherpa.session ? sherpa.session->transcribe(kFinalRecognitionLimit)
                                             : asr::TextOrError(std::unexpected(std::string("sherpa-onnx session missing")));
    schedule_sherpa_release(c, ReleaseOwner{ReleaseKind::Dictation, session});
    return local_final(c, session, std::move(result), 0, "sherpa-onnx");
}

// Two more attempts from the archived recording; a transcript on success.
std::optional<asr::FinalTranscript> silent_retry(Coordinator& c, const SessionId& session) {
    if (!c.recording_archive.load()) return std::nullopt;
    auto path = c.services().shell->recording_path(session);
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.size() < 45) return std::nullopt;
    std::vector<std::uint8_t> samples(bytes.begin() + 44, bytes.end());
    const std::uint64_t audio_ms = samples.size() / 32;
    constexpr int kAttempts = 2;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        c.clock().sleep_for(std::chrono::milliseconds(500 * attempt));
        auto text = transcribe_recording_with_timeout(c, samples);
        if (!text) {
            log::warn("[coord] 自动静默重试第 {}/{} 次失败: {}", attempt, kAttempts, text.error());
            continue;
        }
        if (text::trim(*text).empty()) {
            log::info("[coord] 自动静默重试得到空转写，停止重试");
            return std::nullopt;
        }
        log::info("[coord] 自动静默重试第 {}/{} 次成功（{} 字）", attempt, kAttempts, utf::count_scalars(*text));
        return asr::FinalTranscript{std::move(*text), audio_ms};
    }
    return std::nullopt;
}

// The capsule's error with the text, the input profile back, phase Idle, the idle capsule 2 s later.
void show_error_and_go_idle(Coordinator& c, const SessionId& session, std::uint64_t elapsed_ms, std::string text) {
    emit_capsule_state(c, CapsuleState::Error, 0.0F, elapsed_ms, std::move(text), std::nullopt);
    c.restore_ime_profile_for_session(session);
    reset_phase_if_current(c, session);
    schedule_capsule_idle(c, kOutcomeIdleDelayMs);
}

history::DictationSession failure_entry(Coordinator& c, const SessionId& session, const prefs::Preferences& prefs) {
    history::DictationSession entry;
    entry.id = session;
    entry.created_at = timefmt::to_rfc3339(c.clock().now());
    entry.mode = prefs.defaultMode;
    entry.translation_active = false;
    entry.insert_status = history::InsertStatus::Failed;
    entry.has_audio_recording = c.recording_archive.load();
    return entry;
}

TextStatus end_with_empty_transcript(Coordinator& c, const SessionId& session, std::uint64_t elapsed_ms,
                                     const asr::FinalTranscript& transcript) {
    const prefs::Preferences prefs = c.preferences_snapshot();
    history::DictationSession entry = failure_entry(c, session, prefs);
    entry.raw_transcript = transcript.text;
    entry.error_code = "emptyTranscript";
    entry.duration_ms = transcript.duration_ms;
    entry.dictionary_entry_count = static_cast<std::uint32_t>(vocab::enabled_hotword_phrases(*c.dictionary).size());
    if (auto appended = history::append_history_entry(*c.history, std::move(entry), prefs.historyRetentionDays,
                                                      prefs.historyMaxEntries);
        !appended)
        log::error("[coord] history append failed: {}", appended.error().full_text());
    show_error_and_go_idle(c, session, elapsed_ms, std::string(kEmptyTranscriptCapsule));
    return std::unexpected(std::string(kEmptyTranscriptResult));
}

// A successful dictation's recording goes unless the user keeps recordings for debugging. The pipeline already
// runs on a thread that may block, so the file is removed here.
void remove_archived_recording(Coordinator& c, const SessionId& session) {
    if (c.preferences_snapshot().recordAudioForDebug) return;
    if (!c.recording_archive.exchange(false)) return;
    auto path = c.services().shell->recording_path(session);
    if (!path) {
        log::warn("[coord] 清理成功口述的归档录音失败: {}", path.error().full_text());
        return;
    }
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) log::warn("[coord] 清理成功口述的归档录音失败: {}", ec.message());
}

}  // namespace

TextStatus end_with_capsule_error(Coordinator& c, const SessionId& session, std::uint64_t elapsed_ms,
                                  std::string text) {
    show_error_and_go_idle(c, session, elapsed_ms, text);
    return std::unexpected(std::move(text));
}

TextStatus record_transcription_failure(Coordinator& c, const SessionId& session, std::uint64_t elapsed_ms,
                                        std::string capsule_text, std::string result_text) {
    const prefs::Preferences prefs = c.preferences_snapshot();
    history::DictationSession entry = failure_entry(c, session, prefs);
    entry.error_code = "transcribeFailed";
    entry.duration_ms = elapsed_ms;
    if (auto appended = history::append_history_entry(*c.history, std::move(entry), prefs.historyRetentionDays,
                                                      prefs.historyMaxEntries);
        !appended)
        log::error("[coord] transcribeFailed history append failed: {}", appended.error().full_text());
    show_error_and_go_idle(c, session, elapsed_ms, std::move(capsule_text));
    return std::unexpected(std::move(result_text));
}

TextStatus end_dictation_session(Coordinator& c) {
    // 1-2. Leave Listening.
    std::optional<std::pair<SessionId, std::uint64_t>> left =
        c.state.with([&](DictationSessionState& s) -> std::optional<std::pair<SessionId, std::uint64_t>> {
            if (s.phase != DictationPhase::Listening) return std::nullopt;
            s.phase = DictationPhase::Processing;
            return std::pair{s.session_id, elapsed_ms_since(s.started_at, c.clock().steady_now())};
        });
    if (!left) return {};
    const SessionId session = left->first;
    const std::uint64_t elapsed_ms = left->second;

    // 3.
    emit_capsule_state(c, CapsuleState::Transcribing, 0.0F, elapsed_ms, std::nullopt, std::nullopt);

    // 4. Stop the recorder of this session.
    std::shared_ptr<recording::RecorderHandle> recorder = c.session_recorder.take_if(session).value_or(nullptr);
    if (recorder) {
        recorder->stop();
        release_recording_resources(c, kOwnerDictation);
    }

    // 5. Take the speech session.
    std::optional<OpenedAsrProvider> entry = take_asr_session(c, session);
    if (!entry) {
        c.restore_ime_profile_for_session(session);
        reset_phase_if_current(c, session);
        return {};
    }
    const auto recognition_start = c.clock().steady_now();

    // 6-7.
    std::optional<TyperOutcome> live;
    Recognition recognition = final_recognition(c, session, *entry, live);
    if (recognition.finished) return *recognition.finished;
    log::info("[perf] ASR final completed session={} elapsed_ms={} success={}", session,
              elapsed_ms_since(recognition_start, c.clock().steady_now()), recognition.transcript.has_value());

    // 8. Cancel check. A session that is no longer the current one counts as cancelled, and its ending leaves
    // the newer session's phase and target alone.
    if (session_cancelled_or_replaced(c, session)) {
        log::info("[coord] cancel detected after ASR — discarding transcript");
        c.restore_ime_profile_for_session(session);
        leave_session_if_current(c, session);
        return {};
    }

    // 9. Failure: silent retry, else the failure ending.
    if (!recognition.transcript) {
        recognition.transcript = silent_retry(c, session);
        if (!recognition.transcript)
            return record_transcription_failure(c, session, elapsed_ms, std::move(recognition.failure->capsule_text),
                                                std::move(recognition.failure->result_text));
    }
    asr::FinalTranscript transcript = std::move(*recognition.transcript);

    // 10. Blank transcript.
    if (text::trim(transcript.text).empty()) return end_with_empty_transcript(c, session, elapsed_ms, transcript);

    // 11. Usage of the recognised audio, reported apart: the text does not wait for the account service.
    report_usage(c, AudioUsage{session, static_cast<double>(transcript.duration_ms) / 1000.0},
                 "[commercial] ASR usage meter failed");

    // 12.
    remove_archived_recording(c, session);

    return run_text_stage(c, RecognizedDictation{session, elapsed_ms, std::move(transcript), std::move(live)});
}

}  // namespace qm::coord
