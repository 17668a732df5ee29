// Beginning a dictation: the insertion target, Idle -> Starting, the gates (account, speech provider,
// microphone), the speech session of the active provider with the recorder already capturing, and Starting ->
// Listening. Every step after a wait checks that its session is still the one starting: a cancelled or replaced
// start-up releases only what it started itself. The waits on the network (the account check, the speech
// service's connect) have limits of their own, and the session's start stop ends them: a cancel at once, a stop
// once its short grace is over.
#include "coordinator/asr_wiring/readiness.hpp"
#include "coordinator/capsule_focus/capsule_focus.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/dictation/begin.hpp"
#include "coordinator/dictation/phone_source.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "core/deadline.hpp"
#include "core/error.hpp"
#include "core/process_end.hpp"
#include "logging/logger.hpp"
#include "persistence/credentials/credential_accessors.hpp"
#include "remote_server/remote_input.hpp"

#include <atomic>
#include <memory>
#include <stop_token>

namespace qm::coord {

namespace {

// A failure the user sees: the capsule shows it, the input profile goes back, the session leaves Starting.
TextStatus fail_shown(Coordinator& c, const SessionId& session, const std::string& capsule_text, std::string result,
                      bool idle_later) {
    emit_capsule_state(c, CapsuleState::Error, 0.0f, 0, capsule_text, std::nullopt);
    c.restore_ime_profile_for_session(session);
    reset_phase_if_current(c, session);
    if (idle_later) schedule_capsule_idle(c, kBeginErrorIdleMs);
    return std::unexpected(std::move(result));
}

// A start-up that found its session cancelled or replaced after a wait: releases what this session holds and
// shows nothing (the cancel, or the newer session, owns the capsule).
TextStatus abandon_start(Coordinator& c, const SessionId& session, SessionStartCheck check) {
    if (check == SessionStartCheck::Stale)
        log::info("[coord] stale dictation start-up of session {} — ignoring", session);
    else
        log::info("[coord] cancel raced during dictation start-up — aborting begin");
    stop_session_recorder(c, session);
    c.restore_ime_profile_for_session(session);
    if (check == SessionStartCheck::Aborted) reset_phase_if_current(c, session);
    return {};
}

// A gate failure, shown only while the session is still starting.
TextStatus fail_gate(Coordinator& c, const SessionId& session, const std::string& text, bool idle_later) {
    if (const auto check = session_start_aborted(c, session); check != SessionStartCheck::Proceed)
        return abandon_start(c, session, check);
    return fail_shown(c, session, text, text, idle_later);
}

// A start-up whose wait on the network was ended: by a cancel (which owns the capsule), by a newer session, or by
// a stop whose grace ran out. The stop ends the dictation with nothing transcribed and says so.
TextStatus end_interrupted_start(Coordinator& c, const SessionId& session) {
    if (const auto check = session_start_aborted(c, session); check != SessionStartCheck::Proceed)
        return abandon_start(c, session, check);
    log::info("[coord] dictation start-up ended by a stop before it was ready");
    stop_session_recorder(c, session);
    (void)fail_shown(c, session, std::string(kStoppedBeforeReady), std::string(kStoppedBeforeReady), true);
    return {};
}

// The account check. Most presses find the session verified a short while ago: that answer comes on this thread,
// with nothing handed to another. Only a check that asks the account service runs on a worker, so that a stop or
// a cancel ends the wait at once; the check itself ends soon after (the same token ends its requests) and its
// late answer is dropped. A service that answers at once shows nothing; while a slow one is asked, the capsule
// says so.
TextStatus check_account(Coordinator& c, const std::stop_token& interrupted) {
    if (std::optional<TextStatus> known = c.services().account->dictation_check_without_asking())
        return std::move(*known);
    auto asking = std::make_shared<std::atomic<bool>>(false);  // the check waits on the service
    WorkerCall<TextStatus> call(
        [account = c.services().account, asking](std::stop_token stop) {
            account::DictationCheck check;
            check.stop = std::move(stop);
            check.asking = [asking] { asking->store(true); };
            return account->verify_before_dictation(check);
        },
        interrupted);
    // In real time, as the check's own limit is counted.
    Clock& real = *system_clock();
    std::optional<TextStatus> status = call.wait_for(real, kVerifyingShownAfter);
    if (!status && !call.stopped()) {
        if (asking->load())
            emit_capsule_state(c, CapsuleState::Transcribing, 0.0f, 0, std::string(kVerifyingAccount), std::nullopt);
        status = call.wait_for(real, kNoLimit);
    }
    if (status) return std::move(*status);
    return std::unexpected(std::string("account check ended before its answer"));
}

struct StreamingLines {
    std::string_view aborted;
    std::string_view stale;
    std::string_view connect_failed;
    std::string_view stale_error;
};
constexpr StreamingLines kVolcengineLines{
    "[coord] cancel raced during ASR open_session — aborting begin",
    "[coord] stale ASR open_session continuation from session {} — ignoring",
    "[coord] open ASR session failed: {}",
    "[coord] stale ASR open_session error from session {} — ignoring",
};
constexpr StreamingLines kBailianLines{
    "[coord] cancel raced during Bailian ASR open_session — aborting begin",
    "[coord] stale Bailian ASR open_session continuation from session {} — ignoring",
    "[coord] open Bailian ASR session failed: {}",
    "[coord] stale Bailian ASR open_session error from session {} — ignoring",
};

// The start-up of a streaming cloud provider: the recorder fills the pending buffer while the session connects;
// on connection the buffered audio goes first, then the live stream.
TextStatus start_streaming(Coordinator& c, const SessionId& session, const std::stop_token& interrupted,
                           const std::string& provider_id, OpenedAsrProvider provider,
                           std::shared_ptr<asr::StreamingAsrClient> client, std::shared_ptr<PendingAudioBuffer> pending,
                           bool volcengine) {
    const StreamingLines& lines = volcengine ? kVolcengineLines : kBailianLines;

    // Releases this session's part after a cancel or a newer session: nothing of another session is touched.
    auto release = [&](SessionStartCheck check) -> TextStatus {
        client->close();
        if (volcengine) (void)finish_live_insert(c, session, std::nullopt);
        stop_session_recorder(c, session);
        c.restore_ime_profile_for_session(session);
        if (check == SessionStartCheck::Aborted) reset_phase_if_current(c, session);
        return {};
    };

    if (!store_asr_session_if_current(c, session, std::move(provider))) {
        log::info(fmt::runtime(lines.stale), session);
        return release(SessionStartCheck::Stale);
    }
    // Only a session whose speech session is stored starts typing what it hears.
    if (volcengine) start_live_insert(c, session, *client);
    if (auto recorded = start_session_recorder(c, session, provider_id, pending); !recorded) {
        if (volcengine) (void)finish_live_insert(c, session, std::nullopt);
        return recorded;
    }
    if (const auto check = session_start_aborted(c, session); check != SessionStartCheck::Proceed) {
        if (check == SessionStartCheck::Aborted)
            log::info(fmt::runtime(lines.aborted));
        else
            log::info(fmt::runtime(lines.stale), session);
        return release(check);
    }

    // A stop or a cancel ends the connect at once, also one that came before it began.
    auto connected = client->connect(interrupted);
    if (interrupted.stop_requested()) {
        client->close();
        if (volcengine) (void)finish_live_insert(c, session, std::nullopt);
        return end_interrupted_start(c, session);
    }
    if (connected) {
        const auto check = session_start_aborted(c, session);
        if (check == SessionStartCheck::Aborted) {
            log::info(fmt::runtime(lines.aborted));
            return release(check);
        }
        if (check == SessionStartCheck::Stale) {
            log::info(fmt::runtime(lines.stale), session);
            return release(check);
        }
        const std::size_t deferred = attach_audio_sink(*pending, client->sink());
        const auto now = c.clock().steady_now();
        const std::uint64_t connect_ms =
            c.state.with([&](const DictationSessionState& s) { return elapsed_ms_since(s.started_at, now); });
        log::info("[perf] ASR connected session={} connect_ms={} deferred_audio_bytes={}", session, connect_ms,
                  deferred);
        mark_session_started(c, session);
        return {};
    }

    const std::string text = asr::asr_error_message(connected.error());
    log::error(fmt::runtime(lines.connect_failed), text);
    const auto check = session_start_aborted(c, session);
    if (check == SessionStartCheck::Stale) {
        log::info(fmt::runtime(lines.stale_error), session);
        return release(check);
    }
    if (check == SessionStartCheck::Aborted) return release(check);
    client->close();
    if (volcengine) (void)finish_live_insert(c, session, std::nullopt);
    stop_session_recorder(c, session);
    const std::string shown = volcengine ? asr_failure_user_message(connected.error())
                                         : std::string(kAsrConnectFailedPrefix) + text;
    return fail_shown(c, session, shown, text, true);
}

}  // namespace

TextStatus begin_dictation_session(Coordinator& c, std::uint64_t phone) {
    struct Begun {
        SessionId session;
        std::stop_token interrupted;
    };
    std::optional<Begun> begun = c.state.with([&](DictationSessionState& s) -> std::optional<Begun> {
        InsertionTarget target = capture_windows_target(c);
        std::optional<std::string> front_app = capture_insertion_target(c);
        std::optional<std::string> logged = front_app;
        auto id = begin_dictation_session_state(s, c.clock().steady_now(), std::move(target), std::move(front_app));
        if (!id) return std::nullopt;
        if (logged) log::info("[coord] front_app captured: {}", *logged);
        // Set with the begin, so that the first status of this dictation already goes to its phone only.
        if (auto phones = c.remote_input()) phones->dictation_began(phone);
        return Begun{*id, s.start_stop.get_token()};
    });
    if (!begun) return {};
    const SessionId session = begun->session;
    const std::stop_token interrupted = begun->interrupted;
    if (phone != 0) {
        // The phone's audio goes to this source; it reaches the speech session once the recorder starts.
        auto source = std::make_shared<PhoneAudioSource>(phone, session);
        if (auto phones = c.remote_input()) phones->hand_audio(source);
    }

    c.capsule_placement.set(std::nullopt);
    const prefs::Preferences prefs = c.preferences_snapshot();
    if (prefs.windowsInsertionMode == prefs::WindowsInsertionMode::Tsf) {
        insertion::ImeProfileSnapshot snapshot = c.services().insertion->activate_ime_profile();
        c.ime_snapshots->with(
            [&](std::vector<ImeSnapshotEntry>& list) { list.push_back(ImeSnapshotEntry{std::move(snapshot), session}); });
    }
    c.translation.exchange(false);
    start_clipboard_image_snapshot(c, session);

    const TextStatus account = check_account(c, interrupted);
    // The program's end ends the check's wait as a stop does: the start ends without a gate failure.
    if (interrupted.stop_requested() || process_end_token().stop_requested()) return end_interrupted_start(c, session);
    if (!account) {
        log::warn("[commercial] dictation gate failed: {}", account.error());
        return fail_gate(c, session, account.error(), true);
    }
    // The account check waits on the network: a cancel or a newer press may have come meanwhile.
    if (const auto check = session_start_aborted(c, session); check != SessionStartCheck::Proceed)
        return abandon_start(c, session, check);
    if (auto not_ready = check_asr_ready()) {
        log::warn("[coord] ASR credential gate failed: {}", *not_ready);
        return fail_gate(c, session, *not_ready, false);
    }
    const std::string provider_id = creds::active_asr_provider_id();
    if (auto missing = local_engine_missing_message(c, provider_id)) {
        log::warn("[coord] local ASR engine gate failed: {}", *missing);
        return fail_gate(c, session, *missing, true);
    }
    // The computer's microphone is not used for a phone's dictation.
    if (auto denied = phone == 0 ? microphone_denied_message(c) : std::nullopt) {
        log::warn("[coord] microphone permission gate failed: {}", *denied);
        return fail_gate(c, session, *denied, true);
    }

    auto opened = open_asr_provider(c, provider_id);
    if (!opened) {
        const std::string& full = opened.error();
        const std::string own = full.starts_with(kSherpaInitFailedPrefix)
                                    ? full.substr(kSherpaInitFailedPrefix.size())
                                    : full;
        log::error("[coord] sherpa-onnx init failed: {}", own);
        if (const auto check = session_start_aborted(c, session); check != SessionStartCheck::Proceed)
            return abandon_start(c, session, check);
        return fail_shown(c, session, std::string(kLocalModelInitFailedPrefix) + own, full, true);
    }
    // Opening a local engine may load its model first.
    if (const auto check = session_start_aborted(c, session); check != SessionStartCheck::Proceed) {
        close_asr_session(*opened);
        return abandon_start(c, session, check);
    }

    if (auto* v = std::get_if<VolcengineProvider>(&*opened)) {
        auto client = v->client;
        auto pending = v->pending;
        return start_streaming(c, session, interrupted, provider_id, std::move(*opened), std::move(client),
                               std::move(pending), true);
    }
    if (auto* b = std::get_if<BailianProvider>(&*opened)) {
        auto client = b->client;
        auto pending = b->pending;
        return start_streaming(c, session, interrupted, provider_id, std::move(*opened), std::move(client),
                               std::move(pending), false);
    }
    std::shared_ptr<asr::AudioSink> sink = provider_sink(*opened);
    if (!store_asr_session_if_current(c, session, std::move(*opened)))
        return abandon_start(c, session, session_start_aborted(c, session));
    return start_recorder_then_mark_started(c, session, provider_id, std::move(sink));
}

TextStatus start_recorder_then_mark_started(Coordinator& c, const SessionId& session, std::string_view provider_id,
                                            std::shared_ptr<asr::AudioSink> sink) {
    if (auto recorded = start_session_recorder(c, session, provider_id, std::move(sink)); !recorded) return recorded;
    mark_session_started(c, session);
    return {};
}

void mark_session_started(Coordinator& c, const SessionId& session) {
    enum class Answer { Started, StartedWithStop, Stale, Aborted };
    const Answer answer = c.state.with([&](DictationSessionState& s) {
        if (s.session_id != session) return Answer::Stale;
        if (s.cancel_requested || s.phase != DictationPhase::Starting) return Answer::Aborted;
        s.phase = DictationPhase::Listening;
        const bool stop = std::exchange(s.pending_stop, false);
        return stop ? Answer::StartedWithStop : Answer::Started;
    });
    switch (answer) {
        case Answer::Started:
        case Answer::StartedWithStop:
            log::info("[coord] session started");
            if (answer == Answer::StartedWithStop) {
                log::info("[coord] applying pending_stop edge → end_session immediately");
                (void)end_dictation_session(c);
            }
            return;
        case Answer::Stale:
            log::info("[coord] stale recorder/ASR startup continuation from session {} — ignoring", session);
            stop_session_recorder(c, session);
            c.restore_ime_profile_for_session(session);
            return;
        case Answer::Aborted:
            log::info("[coord] cancel raced during recorder/ASR startup — aborting begin");
            stop_session_recorder(c, session);
            c.restore_ime_profile_for_session(session);
            reset_phase_if_current(c, session);
            return;
    }
}

}  // namespace qm::coord
