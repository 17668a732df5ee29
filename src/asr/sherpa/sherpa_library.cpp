// The backend over the sherpa-onnx C interface.
#include <nlohmann/json.hpp>

#include <cstring>

#include "asr/sherpa/sherpa_backend.hpp"
#include "asr/sherpa/sherpa_handles.hpp"

namespace qm::asr {
namespace {

constexpr int kSampleRate = 16000;

const char* c_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// A recognizer built by the library from `config`; none when the library refuses it or throws while building.
template <class Handle, class Config, class Created>
Handle create_guarded(Created* (*create)(const Config*), const Config& config) {
    try {
        return Handle(create(&config));
    } catch (...) {
        return Handle();
    }
}

class LibraryOfflineRecognizer final : public OfflineRecognizer {
public:
    explicit LibraryOfflineRecognizer(OfflineRecognizerHandle r) : r_(std::move(r)) {}

    std::optional<std::string> decode(std::span<const float> samples,
                                      const std::optional<std::string>& language) override {
        const OfflineStreamHandle stream(SherpaOnnxCreateOfflineStream(r_.get()));
        if (!stream) return std::nullopt;
        // A fresh stream reports no option until one is set, so the hint is set without asking first.
        if (language && !language->empty())
            SherpaOnnxOfflineStreamSetOption(stream.get(), "language", language->c_str());
        SherpaOnnxAcceptWaveformOffline(stream.get(), kSampleRate, samples.data(),
                                        static_cast<int32_t>(samples.size()));
        SherpaOnnxDecodeOfflineStream(r_.get(), stream.get());
        const OfflineResultJson json(SherpaOnnxGetOfflineStreamResultAsJson(stream.get()));
        return sherpa_result_text(json.get());
    }

private:
    OfflineRecognizerHandle r_;
};

class LibraryOnlineRecognizer;

class LibraryOnlineStream final : public OnlineStream {
public:
    // The stream is declared after its owner's share, so it is freed before the recognizer can go.
    LibraryOnlineStream(std::shared_ptr<const LibraryOnlineRecognizer> owner, const SherpaOnnxOnlineRecognizer* r,
                        OnlineStreamHandle s)
        : owner_(std::move(owner)), r_(r), s_(std::move(s)) {}
    void accept_waveform(std::span<const float> samples) override {
        SherpaOnnxOnlineStreamAcceptWaveform(s_.get(), kSampleRate, samples.data(),
                                             static_cast<int32_t>(samples.size()));
    }
    bool is_ready() override { return SherpaOnnxIsOnlineStreamReady(r_, s_.get()) != 0; }
    void decode() override { SherpaOnnxDecodeOnlineStream(r_, s_.get()); }
    std::optional<std::string> result_text() override {
        const OnlineResultJson json(SherpaOnnxGetOnlineStreamResultAsJson(r_, s_.get()));
        return sherpa_result_text(json.get());
    }
    bool is_endpoint() override { return SherpaOnnxOnlineStreamIsEndpoint(r_, s_.get()) != 0; }
    void reset() override { SherpaOnnxOnlineStreamReset(r_, s_.get()); }
    void input_finished() override { SherpaOnnxOnlineStreamInputFinished(s_.get()); }

private:
    std::shared_ptr<const LibraryOnlineRecognizer> owner_;
    const SherpaOnnxOnlineRecognizer* r_;  // owned by `owner_`
    OnlineStreamHandle s_;
};

class LibraryOnlineRecognizer final : public OnlineRecognizer,
                                      public std::enable_shared_from_this<LibraryOnlineRecognizer> {
public:
    explicit LibraryOnlineRecognizer(OnlineRecognizerHandle r) : r_(std::move(r)) {}
    std::unique_ptr<OnlineStream> create_stream() override {
        OnlineStreamHandle s(SherpaOnnxCreateOnlineStream(r_.get()));
        if (!s) return nullptr;
        return std::make_unique<LibraryOnlineStream>(shared_from_this(), r_.get(), std::move(s));
    }

private:
    OnlineRecognizerHandle r_;
};

class LibraryBackend final : public SherpaBackend {
public:
    std::expected<std::shared_ptr<OfflineRecognizer>, std::string> create_offline(
        const OfflineModelSettings& s) override {
        SherpaOnnxOfflineRecognizerConfig c;
        std::memset(&c, 0, sizeof c);
        c.feat_config.sample_rate = kSampleRate;
        c.feat_config.feature_dim = 80;
        c.model_config.num_threads = s.num_threads;
        c.model_config.provider = "cpu";
        c.model_config.debug = s.debug ? 1 : 0;
        c.lm_config.scale = 1.0f;
        c.max_active_paths = 4;
        c.model_config.tokens = c_or_null(s.tokens);
        switch (s.family) {
            case SherpaModelFamily::SenseVoice:
                c.model_config.sense_voice.model = c_or_null(s.model);
                c.model_config.sense_voice.language = c_or_null(s.language);
                c.model_config.sense_voice.use_itn = s.use_itn ? 1 : 0;
                break;
            case SherpaModelFamily::Paraformer:
                c.model_config.paraformer.model = c_or_null(s.model);
                break;
            case SherpaModelFamily::Whisper:
                c.model_config.whisper.encoder = c_or_null(s.encoder);
                c.model_config.whisper.decoder = c_or_null(s.decoder);
                c.model_config.whisper.language = c_or_null(s.language);
                c.model_config.whisper.task = c_or_null(s.task);
                c.model_config.whisper.tail_paddings = 0;
                break;
            case SherpaModelFamily::Qwen3Asr:
                c.model_config.qwen3_asr.conv_frontend = c_or_null(s.conv_frontend);
                c.model_config.qwen3_asr.encoder = c_or_null(s.encoder);
                c.model_config.qwen3_asr.decoder = c_or_null(s.decoder);
                c.model_config.qwen3_asr.tokenizer = c_or_null(s.tokenizer);
                c.model_config.qwen3_asr.max_total_len = 512;
                c.model_config.qwen3_asr.max_new_tokens = 128;
                c.model_config.qwen3_asr.temperature = 1e-6f;
                c.model_config.qwen3_asr.top_p = 0.8f;
                c.model_config.qwen3_asr.seed = 42;
                break;
            case SherpaModelFamily::Zipformer:
                return std::unexpected(std::string("zipformer is not supported by offline batch M2"));
        }
        OfflineRecognizerHandle r = create_guarded<OfflineRecognizerHandle>(&SherpaOnnxCreateOfflineRecognizer, c);
        if (!r) return std::unexpected(std::string("create sherpa-onnx offline recognizer failed"));
        return std::make_shared<LibraryOfflineRecognizer>(std::move(r));
    }

    std::expected<std::shared_ptr<OnlineRecognizer>, std::string> create_online(
        const OnlineModelSettings& s) override {
        SherpaOnnxOnlineRecognizerConfig c;
        std::memset(&c, 0, sizeof c);
        c.feat_config.sample_rate = kSampleRate;
        c.feat_config.feature_dim = 80;
        c.model_config.transducer.encoder = c_or_null(s.encoder);
        c.model_config.transducer.decoder = c_or_null(s.decoder);
        c.model_config.transducer.joiner = c_or_null(s.joiner);
        c.model_config.tokens = c_or_null(s.tokens);
        c.model_config.num_threads = s.num_threads;
        c.model_config.provider = "cpu";
        c.model_config.debug = s.debug ? 1 : 0;
        c.decoding_method = "greedy_search";
        c.enable_endpoint = 1;
        c.rule1_min_trailing_silence = s.rule1_min_trailing_silence;
        c.rule2_min_trailing_silence = s.rule2_min_trailing_silence;
        c.rule3_min_utterance_length = s.rule3_min_utterance_length;
        c.ctc_fst_decoder_config.max_active = 4;
        OnlineRecognizerHandle r = create_guarded<OnlineRecognizerHandle>(&SherpaOnnxCreateOnlineRecognizer, c);
        if (!r) return std::unexpected(std::string("create sherpa-onnx online recognizer failed"));
        return std::make_shared<LibraryOnlineRecognizer>(std::move(r));
    }
};

}  // namespace

std::optional<std::string> sherpa_result_text(const char* json) {
    if (!json) return std::nullopt;
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    auto it = parsed.find("text");
    if (it == parsed.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::shared_ptr<SherpaBackend> sherpa_library_backend() {
    static const std::shared_ptr<SherpaBackend> backend = std::make_shared<LibraryBackend>();
    return backend;
}

}  // namespace qm::asr
