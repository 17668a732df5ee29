#pragma once
// Microphone capture: the input devices, each one's default input configuration, and input streams that call back
// with interleaved samples in the device's own format. Two hosts: the sound system's (PortAudio: ALSA, PulseAudio
// and PipeWire devices) and a WAV-fed device that plays a file at its own rate and format, chosen for the whole
// program by the environment variable QUILLMATE_AUDIO_WAV.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qm::platform {

enum class SampleFormat { I8, I16, I32, U8, U16, F32, F64 };
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// A running (or paused) input stream. Destroying it stops capture and releases the device; no callback runs after
// the destructor has returned.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual Status play() = 0;
    virtual Status pause() = 0;
};

// Interleaved samples of the stream's format: `count` values (frames × channels) at `samples`.
using InputDataCallback = std::function<void(const void* samples, std::size_t count)>;
using StreamErrorCallback = std::function<void(const std::string& description)>;
// The device overran its buffer and some samples were lost; the stream goes on. It runs on the audio thread.
using InputOverflowCallback = std::function<void()>;

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual Result<std::string> name() const = 0;
    virtual Result<InputConfig> default_input_config() const = 0;
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                    InputDataCallback on_data,
                                                                    StreamErrorCallback on_error,
                                                                    InputOverflowCallback on_overflow = {}) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // Whether the host can be used now; why not, when its sound system has not started (or not in time).
    virtual Status usable() { return {}; }
    virtual Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() = 0;
    virtual std::shared_ptr<InputDevice> default_input_device() = 0;
};

inline constexpr const char* kAudioWavEnv = "QUILLMATE_AUDIO_WAV";

// A microphone's start waits at most this long for the device to open (the recorder's limit), and the sound
// library's start at most kAudioLibraryStartLimit of it; QUILLMATE_RECORDER_START_SECONDS shortens both (whole
// seconds), for tests whose sound server never answers.
inline constexpr std::chrono::seconds kRecorderStartLimit{5};
inline constexpr std::chrono::seconds kAudioLibraryStartLimit{4};
inline constexpr const char* kRecorderStartLimitVariable = "QUILLMATE_RECORDER_START_SECONDS";
// kAudioLibraryStartLimit, or the shorter limit the variable sets. Read on every call.
std::chrono::seconds audio_library_start_limit();
// At the end of the program: waits until `deadline` for a start of the sound library still running (a sound server
// that does not answer holds it); true when none runs.
bool settle_portaudio(std::chrono::steady_clock::time_point deadline);

// The host of this process: the WAV-fed device when QUILLMATE_AUDIO_WAV names a file, PortAudio otherwise.
std::shared_ptr<AudioHost> default_audio_host();

// The sound system's host.
std::shared_ptr<AudioHost> portaudio_host();

// A decoded WAV file as the WAV-fed device plays it.
struct WavClip {
    InputConfig config;
    std::vector<std::uint8_t> data;  // interleaved samples in the file's own format
};
// Reads PCM (8-, 16-, 32-bit integer) or 32-/64-bit float WAV files. Refuses a missing or truncated file, a header
// whose sizes do not fit the file, a zero rate or channel count, and formats it cannot play.
Result<WavClip> read_wav_clip(const std::string& path);
// The same for the bytes of a file; `name` goes into the error texts.
Result<WavClip> parse_wav_clip(std::span<const std::uint8_t> bytes, const std::string& name);

// One device named "WAV: <file name>" that plays the clip from its start for every stream, then silence, in
// callbacks of 10 ms of audio. `realtime` paces the callbacks by the clock; without it they follow each other
// at once (tests).
std::shared_ptr<AudioHost> wav_file_host(WavClip clip, std::string device_name, bool realtime = true);

}  // namespace qm::platform
