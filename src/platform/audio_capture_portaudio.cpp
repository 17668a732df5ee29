// Capture through PortAudio. The library is initialised once for the life of the process; devices are indexes
// into its device table, looked up again by name on use.
#include <portaudio.h>

#include <mutex>
#include <optional>

#include "platform/audio_capture.hpp"

namespace qm::platform {

namespace {

std::string pa_text(PaError e) {
    if (e == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info && info->errorText && *info->errorText) return info->errorText;
    }
    return Pa_GetErrorText(e);
}

// Pa_Initialize once; its failure text when the library cannot start.
std::optional<std::string> ensure_initialized() {
    static std::once_flag once;
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        PaError e = Pa_Initialize();
        if (e != paNoError) failure = pa_text(e);
    });
    return failure;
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
    PaInputStream(PaStream* stream, std::unique_ptr<CallbackState> state)
        : stream_(stream), state_(std::move(state)) {}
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
};

class PaDevice final : public InputDevice {
public:
    PaDevice(PaDeviceIndex index, std::string name) : index_(index), name_(std::move(name)) {}
    Result<std::string> name() const override { return name_; }
    Result<InputConfig> default_input_config() const override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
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
        PaStreamParameters params{};
        params.device = index_;
        params.channelCount = config.channels;
        params.sampleFormat = fmt;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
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
        return std::unique_ptr<InputStream>(new PaInputStream(stream, std::move(state)));
    }

private:
    PaDeviceIndex index_;
    std::string name_;
};

class PaHost final : public AudioHost {
public:
    Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
        if (auto failure = ensure_initialized()) return fail(*failure);
        const PaDeviceIndex count = Pa_GetDeviceCount();
        if (count < 0) return fail(pa_text(count));
        std::vector<std::shared_ptr<InputDevice>> out;
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (!info || info->maxInputChannels <= 0) continue;
            out.push_back(std::make_shared<PaDevice>(i, info->name ? info->name : ""));
        }
        return out;
    }
    std::shared_ptr<InputDevice> default_input_device() override {
        if (ensure_initialized()) return nullptr;
        const PaDeviceIndex i = Pa_GetDefaultInputDevice();
        if (i == paNoDevice) return nullptr;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info || info->maxInputChannels <= 0) return nullptr;
        return std::make_shared<PaDevice>(i, info->name ? info->name : "");
    }
};

}  // namespace

std::shared_ptr<AudioHost> portaudio_host() {
    static auto host = std::make_shared<PaHost>();
    return host;
}

}  // namespace qm::platform
