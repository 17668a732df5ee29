// Capture through PortAudio. The library's start (which reads the device table, and with the sound server's ALSA
// plugin asks that server) runs off the caller's path under a limit (audio_library_start.hpp); it is made again
// after a failure and when no device was found, once nothing uses the library. Devices are indexes into the device
// table of one start, looked up again by name after another.
#include <portaudio.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/audio_capture.hpp"
#include "platform/audio_library_start.hpp"
#include "platform/known_folders.hpp"

namespace qm::platform {

namespace {

std::string pa_text(PaError e) {
    if (e == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info && info->errorText && *info->errorText) return info->errorText;
    }
    return Pa_GetErrorText(e);
}

// The library of this process. Never destroyed: a start still held by a sound server that does not answer is left
// to the end of the process.
AudioLibraryStart& library() {
    static auto* start = new AudioLibraryStart(AudioLibraryStart::Steps{
        .start = []() -> std::optional<std::string> {
            const PaError e = Pa_Initialize();
            if (e != paNoError) return pa_text(e);
            return std::nullopt;
        },
        .stop = [] { (void)Pa_Terminate(); },
        .limit = [] { return Clock::Duration(audio_library_start_limit()); },
    });
    return *start;
}

// The index of the input device called `name` in the table of this start; none when it has gone.
std::optional<PaDeviceIndex> find_input_device(const std::string& name) {
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info && info->maxInputChannels > 0 && name == (info->name ? info->name : "")) return i;
    }
    return std::nullopt;
}

PaSampleFormat pa_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8: return paInt8;
        case SampleFormat::U8: return paUInt8;
        case SampleFormat::I16: return paInt16;
        case SampleFormat::I32: return paInt32;
        case SampleFormat::F32: return paFloat32;
        default: return 0;
    }
}

struct CallbackState {
    InputDataCallback on_data;
    StreamErrorCallback on_error;
    InputOverflowCallback on_overflow;
    int channels = 1;
};

int on_pa_input(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags flags, void* user) {
    auto* state = static_cast<CallbackState*>(user);
    // An overflow is a status of this block, not an error: the stream goes on.
    if ((flags & paInputOverflow) && state->on_overflow) state->on_overflow();
    if (input) state->on_data(input, frames * static_cast<unsigned long>(state->channels));
    return paContinue;
}

class PaInputStream final : public InputStream {
public:
    PaInputStream(PaStream* stream, std::unique_ptr<CallbackState> state, AudioLibraryStart::Use use)
        : stream_(stream), state_(std::move(state)), use_(std::move(use)) {}
    ~PaInputStream() override {
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
    }
    Status play() override {
        PaError e = Pa_StartStream(stream_);
        if (e != paNoError) return fail(pa_text(e));
        return {};
    }
    Status pause() override {
        PaError e = Pa_StopStream(stream_);
        if (e != paNoError && e != paStreamIsStopped) return fail(pa_text(e));
        return {};
    }

private:
    PaStream* stream_;
    std::unique_ptr<CallbackState> state_;
    AudioLibraryStart::Use use_;  // the library stays as it is while the stream is open
};

class PaDevice final : public InputDevice {
public:
    PaDevice(PaDeviceIndex index, std::string name, std::uint64_t generation)
        : index_(index), name_(std::move(name)), generation_(generation) {}
    Result<std::string> name() const override { return name_; }
    Result<InputConfig> default_input_config() const override {
        auto use = library().use();
        if (!use) return fail(use.error());
        auto index = index_in(*use);
        if (!index) return fail("device no longer available");
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*index);
        if (!info) return fail("device no longer available");
        if (info->maxInputChannels <= 0) return fail("device has no input channels");
        InputConfig c;
        c.sample_rate = static_cast<std::uint32_t>(info->defaultSampleRate);
        c.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
        c.format = SampleFormat::F32;
        return c;
    }
    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, InputDataCallback on_data,
                                                            StreamErrorCallback on_error,
                                                            InputOverflowCallback on_overflow) override {
        const PaSampleFormat fmt = pa_format(config.format);
        if (!fmt) return fail(std::string("sample format not supported by the device: ") +
                              std::string(sample_format_name(config.format)));
        auto use = library().use();
        if (!use) return fail(use.error());
        auto index = index_in(*use);
        if (!index) return fail("device no longer available");
        PaStreamParameters params{};
        params.device = *index;
        params.channelCount = config.channels;
        params.sampleFormat = fmt;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*index);
        if (!info) return fail("device no longer available");
        params.suggestedLatency = info->defaultLowInputLatency;
        auto state = std::make_unique<CallbackState>();
        state->on_data = std::move(on_data);
        state->on_error = std::move(on_error);
        state->on_overflow = std::move(on_overflow);
        state->channels = config.channels;
        PaStream* stream = nullptr;
        PaError e = Pa_OpenStream(&stream, &params, nullptr, config.sample_rate, paFramesPerBufferUnspecified,
                                  paNoFlag, &on_pa_input, state.get());
        if (e != paNoError) return fail(pa_text(e));
        return std::unique_ptr<InputStream>(new PaInputStream(stream, std::move(state), std::move(*use)));
    }

private:
    // The device's index in the table of the start `use` holds: looked up by name after another start.
    std::optional<PaDeviceIndex> index_in(const AudioLibraryStart::Use& use) const {
        if (use.generation() == generation_) return index_;
        return find_input_device(name_);
    }

    PaDeviceIndex index_;
    std::string name_;
    std::uint64_t generation_;
};

class PaHost final : public AudioHost {
public:
    Status usable() override {
        auto use = library().use();
        if (!use) return fail(use.error());
        return {};
    }
    Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
        auto use = library().use();
        if (!use) return fail(use.error());
        const PaDeviceIndex count = Pa_GetDeviceCount();
        if (count < 0) return fail(pa_text(count));
        std::vector<std::shared_ptr<InputDevice>> out;
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (!info || info->maxInputChannels <= 0) continue;
            out.push_back(std::make_shared<PaDevice>(i, info->name ? info->name : "", use->generation()));
        }
        // No microphone in this table: a sound server that answers later may bring one.
        if (out.empty()) library().restart_later();
        return out;
    }
    std::shared_ptr<InputDevice> default_input_device() override {
        auto use = library().use();
        if (!use) return nullptr;
        const PaDeviceIndex i = Pa_GetDefaultInputDevice();
        const PaDeviceInfo* info = i == paNoDevice ? nullptr : Pa_GetDeviceInfo(i);
        if (!info || info->maxInputChannels <= 0) {
            library().restart_later();
            return nullptr;
        }
        return std::make_shared<PaDevice>(i, info->name ? info->name : "", use->generation());
    }
};

}  // namespace

std::shared_ptr<AudioHost> portaudio_host() {
    static auto host = std::make_shared<PaHost>();
    return host;
}

std::chrono::seconds audio_library_start_limit() {
    return std::min(env_shortened_limit(kRecorderStartLimitVariable, kAudioLibraryStartLimit), kAudioLibraryStartLimit);
}

bool settle_portaudio(std::chrono::steady_clock::time_point deadline) { return library().settle(deadline); }

}  // namespace qm::platform
