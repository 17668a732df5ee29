// The dictation's microphone: output mute, the WAV archive, the capsule's level display and the supervisor of
// runtime errors; a recorder that cannot start undoes the session's start-up.
#include <system_error>
#include <thread>

#include "coordinator/background_tasks.hpp"
#include "coordinator/capsule_state.hpp"
#include "coordinator/dictation/begin.hpp"
#include "coordinator/dictation/phone_source.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "core/error.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

bool LevelThrottle::admit(Clock::SteadyTime now) {
    std::lock_guard lock(mutex_);
    if (last_) {
        const std::uint64_t since = elapsed_ms_since(*last_, now);
        if (since <= kLevelThrottleMs) return false;
    }
    last_ = now;
    return true;
}

void emit_recording_level(Coordinator& c, LevelThrottle& throttle, float level) {
    const DictationPhase phase = c.dictation_phase();
    if (phase != DictationPhase::Starting && phase != DictationPhase::Listening) return;
    const auto now = c.clock().steady_now();
    if (!throttle.admit(now)) return;
    const std::uint64_t elapsed =
        c.state.with([&](const DictationSessionState& s) { return elapsed_ms_since(s.started_at, now); });
    emit_capsule_state(c, CapsuleState::Recording, level, elapsed, std::nullopt, std::nullopt);
}

bool store_session_recorder_if_current(Coordinator& c, const SessionId& session,
                                       std::shared_ptr<recording::RecorderHandle> recorder) {
    // The check and the store happen under the state lock: a newer session cannot begin in between and have its
    // recorder displaced by this older one.
    SlotStore<std::shared_ptr<recording::RecorderHandle>> store =
        c.session_recorder.store_if_current(c.state, session, recorder);
    if (!store.stored) {
        log::info("[coord] recorder of session {} started after the session was left — stopping it", session);
        if (recorder) recorder->stop();
        release_recording_resources(c, kOwnerDictation);
        return false;
    }
    stop_displaced_recorder(c, std::move(store.displaced));
    return true;
}

// Old recordings are pruned while the new one is being made, on the runtime's blocking pool, off the key press's
// path (the folder may hold hundreds of files); the new recording is neither deleted nor counted.
static void prune_recordings_beside(Coordinator& c, const SessionId& session) {
    const prefs::Preferences prefs = c.preferences_snapshot();
    c.runtime().spawn_blocking([shell = c.services().shell, days = prefs.historyRetentionDays,
                                max = prefs.audioRecordingMaxEntries, spare = std::string(session)] {
        (void)shell->prune_recordings(days, max, spare);
    });
}

TextStatus start_session_recorder(Coordinator& c, const SessionId& session, std::string_view provider_id,
                                  std::shared_ptr<asr::AudioSink> sink) {
    auto throttle = std::make_shared<LevelThrottle>();
    // The recorder lives in the Coordinator's slot: a weak reference keeps the two from holding each other.
    recording::LevelCallback on_level = [weak = c.weak_from_this(), throttle](float level) {
        if (auto strong = weak.lock()) emit_recording_level(*strong, *throttle, level);
    };
    if (auto phone = phone_source_for(c, session)) {
        // A phone's dictation: its audio stands in for the microphone, which stays closed.
        auto recorder = start_phone_recorder(c, std::move(phone), std::move(sink), std::move(on_level));
        if (session_start_aborted(c, session) != SessionStartCheck::Proceed) {
            recorder->stop();
            return {};
        }
        if (!store_session_recorder_if_current(c, session, recorder)) return {};
        c.recording_archive.store(false);
        emit_capsule_state(c, CapsuleState::Recording, 0.0f, 0, std::nullopt, std::nullopt);
        // A stop that came before the source was attached ends the phone's audio here, after what it kept.
        stop_recorder_while_connecting(c);
        log::info("[coord] phone audio attached (asr={}, phase=Starting)", provider_id);
        return {};
    }
    const std::optional<std::string> device = preferred_microphone(c);
    stop_mic_preview_monitor(c, "dictation recorder");
    acquire_output_mute(c, kOwnerDictation);

    std::optional<std::filesystem::path> archive;
    if (auto path = c.services().shell->recording_path(session)) archive = std::move(*path);

    // The session's stop and cancel end the wait for the microphone (a sound server that does not answer).
    const std::stop_token stop = c.state.with([&](const DictationSessionState& s) {
        return s.session_id == session ? s.start_stop.get_token() : std::stop_token();
    });
    auto started = c.services().start_recorder(device, std::move(sink), std::move(on_level), archive, stop);
    if (started) {
        // A session cancelled or replaced while the microphone opened keeps no recorder; its start-up releases
        // the rest at its next check.
        if (session_start_aborted(c, session) != SessionStartCheck::Proceed) {
            log::info("[coord] recorder of session {} started after the session was left — stopping it", session);
            if (started->recorder) started->recorder->stop();
            release_recording_resources(c, kOwnerDictation);
            return {};
        }
        if (!store_session_recorder_if_current(c, session, started->recorder)) return {};
        prune_recordings_beside(c, session);
        c.recording_archive.store(started->archiving);
        watch_recorder_errors(c, started->errors, session);
        emit_capsule_state(c, CapsuleState::Recording, 0.0f, 0, std::nullopt, std::nullopt);
        stop_recorder_while_connecting(c);
        log::info("[coord] recorder started (asr={}, phase=Starting)", provider_id);
        return {};
    }

    // The log keeps the recorder's own words; the user reads a sentence that says what to do.
    log::error("[coord] recorder start failed: {}", started.error().message());
    const std::string text = started.error().user_text();
    if (auto speech = take_asr_session(c, session)) close_asr_session(*speech);
    // Only the session still starting shows the failure; a cancelled or replaced one leaves the capsule alone.
    const bool shown = session_start_aborted(c, session) == SessionStartCheck::Proceed;
    if (shown)
        emit_capsule_state(c, CapsuleState::Error, 0.0f, 0, std::string(kRecorderStartFailedPrefix) + text,
                           std::nullopt);
    c.restore_ime_profile_for_session(session);
    release_recording_resources(c, kOwnerDictation);
    reset_phase_if_current(c, session);
    if (shown) schedule_capsule_idle(c, kBeginErrorIdleMs);
    return std::unexpected(text);
}

}  // namespace qm::coord
