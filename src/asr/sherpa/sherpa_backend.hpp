#pragma once
// The recognizer library as the local sessions see it: recognizers built from our own settings records, offline
// decoding of one utterance, and online streams. The program's backend calls the sherpa-onnx library; the tests
// put scripted recognizers behind the same interface to drive the session logic without a model.
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "asr/sherpa/sherpa_catalog.hpp"

namespace qm::asr {

// What an offline (whole-utterance) recognizer is built from. Paths are UTF-8 text; empty fields stay unset.
struct OfflineModelSettings {
    SherpaModelFamily family = SherpaModelFamily::SenseVoice;
    int num_threads = 1;
    bool debug = false;  // the library prints its whole configuration (tests only)
    std::string tokens;
    std::string model;          // SenseVoice, Paraformer
    std::string encoder;        // Whisper, Qwen3-ASR
    std::string decoder;        // Whisper, Qwen3-ASR
    std::string conv_frontend;  // Qwen3-ASR
    std::string tokenizer;      // Qwen3-ASR (a folder)
    std::string language;       // SenseVoice ("auto"), Whisper (empty: detect)
    std::string task;           // Whisper
    bool use_itn = false;       // SenseVoice
};

// What the streaming transducer is built from.
struct OnlineModelSettings {
    int num_threads = 1;
    bool debug = false;
    std::string tokens;
    std::string encoder;
    std::string decoder;
    std::string joiner;
    float rule1_min_trailing_silence = 2.4f;
    float rule2_min_trailing_silence = 1.2f;
    float rule3_min_utterance_length = 20.0f;
};

class OfflineRecognizer {
public:
    virtual ~OfflineRecognizer() = default;
    // Decodes one utterance of 16 kHz samples in [-1, 1]. A language hint, when given, is set on the stream.
    // Answers the result's "text", or none when the library gave no readable result.
    virtual std::optional<std::string> decode(std::span<const float> samples,
                                              const std::optional<std::string>& language) = 0;
};

class OnlineStream {
public:
    virtual ~OnlineStream() = default;
    virtual void accept_waveform(std::span<const float> samples) = 0;
    virtual bool is_ready() = 0;
    virtual void decode() = 0;
    // The current result's "text", or none.
    virtual std::optional<std::string> result_text() = 0;
    virtual bool is_endpoint() = 0;
    virtual void reset() = 0;
    virtual void input_finished() = 0;
};

class OnlineRecognizer {
public:
    virtual ~OnlineRecognizer() = default;
    // A new stream; it keeps the recognizer alive for as long as it lives.
    virtual std::unique_ptr<OnlineStream> create_stream() = 0;
};

class SherpaBackend {
public:
    virtual ~SherpaBackend() = default;
    // Failures: "create sherpa-onnx offline recognizer failed" / "create sherpa-onnx online recognizer failed".
    virtual std::expected<std::shared_ptr<OfflineRecognizer>, std::string> create_offline(
        const OfflineModelSettings& settings) = 0;
    virtual std::expected<std::shared_ptr<OnlineRecognizer>, std::string> create_online(
        const OnlineModelSettings& settings) = 0;
};

// The backend of the sherpa-onnx library linked into the program.
std::shared_ptr<SherpaBackend> sherpa_library_backend();

// The "text" of a result in the library's JSON form; none when the JSON is absent or unreadable.
std::optional<std::string> sherpa_result_text(const char* json);

}  // namespace qm::asr
