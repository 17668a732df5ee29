#include "coordinator/resources/recording_resources.hpp"

#include <algorithm>

#include "coordinator/capsule_state.hpp"
#include "core/text.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"
#include "platform/output_mute.hpp"

namespace qm::coord {

namespace {
thread_local bool t_async_task = false;

// Reads the endpoint and mutes it when it is not muted yet; the endpoint's state before the call.
Result<bool> mute_output_for_recording(platform::OutputEndpoint& endpoint) {
    auto prior = endpoint.read_mute();
    if (!prior) return fail(prior.error());
    if (*prior) return true;
    if (auto set = endpoint.set_mute(true); !set) return fail(set.error());
    return false;
}

void restore_output_mute(platform::OutputEndpoint& endpoint, std::optional<bool>& saved) {
    if (!saved) return;
    const bool state = *saved;
    saved.reset();
    if (auto set = endpoint.set_mute(state); !set)
        log::warn("[audio-mute] restore endpoint mute failed: {}", set.error().message());
}
}  // namespace

std::uint32_t OutputMuteState::holders() const {
    std::uint64_t total = 0;
    for (const auto& [owner, count] : held_by) total += count;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

AsyncTaskScope::AsyncTaskScope() : previous_(t_async_task) { t_async_task = true; }
AsyncTaskScope::~AsyncTaskScope() { t_async_task = previous_; }
bool AsyncTaskScope::active() { return t_async_task || framework::on_async_worker(); }

void acquire_output_mute(Coordinator& c, std::string_view owner_view) {
    if (!c.preferences_snapshot().muteDuringRecording) return;
    const std::string owner(owner_view);
    auto self = c.shared_from_this();
    auto work = [self, owner] {
        auto& endpoint = *self->services().output;
        self->output_mute.with([&](OutputMuteState& m) {
            if (m.holders() == 0) {
                auto prior = mute_output_for_recording(endpoint);
                if (!prior) {
                    // Without a sound server every recording would fail the same way: say it once, until a
                    // server has answered again.
                    const std::string text = prior.error().message();
                    const bool unreachable = text.starts_with(platform::kOutputUnreachablePrefix);
                    if (unreachable && m.unreachable_noted) return;
                    if (unreachable) m.unreachable_noted = true;
                    log::warn("[audio-mute] failed to mute output for {}: {}", owner, text);
                    return;
                }
                m.unreachable_noted = false;
                // With no holder nothing is saved any more (the last release took it); were a stale state left,
                // putting it back now would undo the mute just applied, so the fresh prior state replaces it.
                m.saved = *prior;
                log::info("[audio-mute] system output muted for recording");
            }
            std::uint32_t& held = m.held_by[owner];
            if (held != UINT32_MAX) ++held;
            log::info("[audio-mute] acquired by {}; holders={}", owner, m.holders());
        });
    };
    // An asynchronous task hands the endpoint calls to the blocking pool and waits for them; any other thread
    // (the blocking pool's own threads among them) runs them itself, so that callers on the pool can never wait
    // for a pool thread that none of them frees.
    try {
        if (AsyncTaskScope::active())
            c.runtime().submit_blocking(std::move(work)).get();
        else
            work();
    } catch (const std::exception& e) {
        log::error("[audio-mute] acquire task panicked for {}: {}; mute did not activate", owner, e.what());
    }
}

void release_output_mute_holder(Coordinator& c, std::string_view owner) {
    c.output_mute.with([&](OutputMuteState& m) {
        // An owner that took nothing (a phone's dictation, which leaves the microphone and the speakers alone; a
        // mute that failed) has nothing to give back, and must not take another owner's holder.
        const auto held = m.held_by.find(owner);
        if (held == m.held_by.end()) return;
        if (--held->second == 0) m.held_by.erase(held);
        const std::uint32_t left = m.holders();
        log::info("[audio-mute] released by {}; holders={}", owner, left);
        if (left == 0) {
            restore_output_mute(*c.services().output, m.saved);
            log::info("[audio-mute] system output mute restored after recording");
        }
    });
}

void release_recording_resources(Coordinator& c, std::string_view owner_view) {
    if (AsyncTaskScope::active()) {
        auto self = c.shared_from_this();
        c.runtime().spawn_blocking(
            [self, owner = std::string(owner_view)] { release_output_mute_holder(*self, owner); });
        return;
    }
    release_output_mute_holder(c, owner_view);
}

void stop_displaced_recorder(Coordinator& c,
                             std::optional<SessionTagged<std::shared_ptr<recording::RecorderHandle>>> displaced) {
    if (displaced && displaced->value) {
        log::warn("[recorder] stopping displaced recorder of session {}", displaced->session_id);
        displaced->value->stop();
        // Its output-mute holder goes with it, or the speakers would stay muted after the last recording.
        release_recording_resources(c, kOwnerDictation);
    }
}

std::optional<std::string> preferred_microphone(Coordinator& c) {
    const std::string name = c.preferences_snapshot().microphoneDeviceName;
    const std::string_view trimmed = text::trim(name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

void stop_mic_preview_monitor(Coordinator& c, std::string_view purpose) {
    const framework::AppHandle app = c.app_handle();
    if (!app) return;
    auto recorder = c.services().shell->take_mic_preview_recorder(app);
    if (!recorder) return;
    log::info("[recorder] stopping microphone preview monitor before {}", purpose);
    recorder->stop();
}

void stop_recorder_while_connecting(Coordinator& c) {
    struct Seen {
        DictationPhase phase;
        bool pending_stop;
        SessionId session;
    };
    const Seen seen = c.state.with([](const DictationSessionState& s) {
        return Seen{s.phase, s.pending_stop, s.session_id};
    });
    if (seen.phase != DictationPhase::Starting || !seen.pending_stop) return;
    std::optional<std::shared_ptr<recording::RecorderHandle>> recorder = c.session_recorder.take_if(seen.session);
    if (!recorder) return;
    if (*recorder) (*recorder)->stop();
    release_recording_resources(c, kOwnerDictation);
    const auto now = c.clock().steady_now();
    const std::uint64_t elapsed =
        c.state.with([&](const DictationSessionState& s) { return elapsed_ms_since(s.started_at, now); });
    emit_capsule_state(c, CapsuleState::Transcribing, 0.0f, elapsed, std::nullopt, std::nullopt);
    log::info("[coord] stopped recorder while ASR is still connecting");
}

void stop_session_recorder(Coordinator& c, const SessionId& session) {
    if (std::optional<std::shared_ptr<recording::RecorderHandle>> recorder = c.session_recorder.take_if(session)) {
        if (*recorder) (*recorder)->stop();
        release_recording_resources(c, kOwnerDictation);
    }
    if (std::optional<OpenedAsrProvider> speech = c.speech_session.take_if(session)) close_asr_session(*speech);
}

}  // namespace qm::coord
