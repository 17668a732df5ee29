#pragma once
// The shared resources of a recording: output muting counted per owner (a dictation and a QA voice session that
// overlap share one mute), the session-recorder, speech-session and live-insertion slots, the stop of the settings
// page's microphone monitor, and the preferred microphone.
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/coordinator.hpp"

namespace qm::coord {

inline constexpr std::string_view kOwnerDictation = "dictation";
inline constexpr std::string_view kOwnerQa = "qa";

// Mutes the speakers for a recording when `muteDuringRecording` is on: the first holder mutes (saving the
// endpoint's state), later ones only count. Blocks until applied or skipped; never fails.
void acquire_output_mute(Coordinator& c, std::string_view owner);
// Drops one of the holders `owner` took (none taken: nothing changes); the last holder puts the endpoint back to
// the saved state. Runs on the calling thread.
void release_output_mute_holder(Coordinator& c, std::string_view owner);
// The same without blocking an asynchronous task (handed to the blocking pool there).
void release_recording_resources(Coordinator& c, std::string_view owner);

// Marks the calling thread as one that must not block (an asynchronous task) while the object lives. The
// runtime's own asynchronous workers count as marked always.
class AsyncTaskScope {
public:
    AsyncTaskScope();
    ~AsyncTaskScope();
    AsyncTaskScope(const AsyncTaskScope&) = delete;
    AsyncTaskScope& operator=(const AsyncTaskScope&) = delete;
    static bool active();

private:
    bool previous_;
};

// Stops a recorder taken out of the slot by a newer one (of an earlier session that never took it out, so that no
// microphone capture is left running without an owner) and gives back its output-mute holder.
void stop_displaced_recorder(Coordinator& c,
                             std::optional<SessionTagged<std::shared_ptr<recording::RecorderHandle>>> displaced);
// The trimmed `microphoneDeviceName`, none for the default device.
std::optional<std::string> preferred_microphone(Coordinator& c);
void stop_mic_preview_monitor(Coordinator& c, std::string_view purpose);
// For a stop queued while the speech service is still connecting: stops the current session's recorder.
void stop_recorder_while_connecting(Coordinator& c);
// Stops the recorder and closes the speech session of `session`; entries of other sessions stay.
void stop_session_recorder(Coordinator& c, const SessionId& session);

}  // namespace qm::coord
