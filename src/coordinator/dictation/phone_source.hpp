#pragma once
// A dictation fed by a phone instead of the computer's microphone. When a phone begins the dictation, a
// PhoneAudioSource goes to remote input as the sink of the phone's audio at once, and when the session's recorder
// would start, the source is attached to the speech session's sink instead. The phone's server session hands its
// audio on from then on (what came before waits there), while the begin still passes its gates, which may wait on
// the network: the source keeps that audio (up to a bound) and hands it to the sink first when it is attached, so
// that a quick stop still transcribes every word spoken before it. The computer's microphone stays closed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "coordinator/session_state.hpp"
#include "recording/audio_sink.hpp"
#include "recording/capture_processor.hpp"
#include "recording/recorder_handle.hpp"
#include "remote_server/remote_input.hpp"

namespace qm::coord {

class Coordinator;

class PhoneAudioSource final : public recording::AudioSink,
                               public remote::PhoneAudioInlet,
                               public std::enable_shared_from_this<PhoneAudioSource> {
public:
    // Audio kept before the source is attached: 10 s of 16 kHz 16-bit mono.
    static constexpr std::size_t kMaxKeptBytes = 320000;

    PhoneAudioSource(std::uint64_t phone, SessionId session) : phone_(phone), session_(std::move(session)) {}

    void push(std::span<const std::uint8_t> pcm) override;
    // From now on the audio goes to `sink` (what was kept first); levels go to `level`.
    void attach(std::shared_ptr<recording::AudioSink> sink, recording::LevelCallback level);
    // No audio goes anywhere after this returns; what was kept is dropped.
    void close();

    std::uint64_t phone() const override { return phone_; }
    const SessionId& session() const { return session_; }

private:
    std::mutex mutex_;
    std::uint64_t phone_;
    SessionId session_;
    std::vector<std::uint8_t> kept_;
    std::shared_ptr<recording::AudioSink> sink_;
    recording::LevelCallback level_;
    bool closed_ = false;
};

// True when a phone began the current dictation and its insert switch is off: the text goes back to the phone
// only, so nothing is typed on the computer (neither while speaking, nor while the model streams, nor at the end).
bool phone_keeps_text(Coordinator& c);

// The phone source of the session, when a phone began it.
std::shared_ptr<PhoneAudioSource> phone_source_for(Coordinator& c, const SessionId& session);

// The recorder of a phone dictation: attaches the source to the sink; stopping it closes the source and empties
// remote input's audio sink when it still is this source.
std::shared_ptr<recording::RecorderHandle> start_phone_recorder(Coordinator& c,
                                                                std::shared_ptr<PhoneAudioSource> source,
                                                                std::shared_ptr<recording::AudioSink> sink,
                                                                recording::LevelCallback level);

}  // namespace qm::coord
