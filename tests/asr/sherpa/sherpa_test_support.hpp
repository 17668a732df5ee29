#pragma once
// Helpers of the local-engine suites: model folders with files shaped like ONNX models, a scripted backend
// behind the library's interface, the synthetic-model generator, and PCM.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "asr/sherpa/sherpa_backend.hpp"
#include "asr/sherpa/sherpa_catalog.hpp"
#include "support/sherpa_models.hpp"

namespace qm::asr::testing {

namespace fs = std::filesystem;

inline void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}
inline void put_bytes_field(std::string& out, std::uint64_t field, const std::string& bytes) {
    put_varint(out, field << 3 | 2);
    put_varint(out, bytes.size());
    out += bytes;
}

// A file with the top-level shape of an ONNX model: a version, an (empty) graph and the metadata entries.
inline void write_onnx_shaped(const fs::path& path, const std::map<std::string, std::string>& metadata) {
    std::string out;
    put_varint(out, 1 << 3);  // ir_version
    put_varint(out, 8);
    put_bytes_field(out, 7, std::string("\x0a\x01g", 3));  // graph with a name
    for (const auto& [k, v] : metadata) {
        std::string entry;
        put_bytes_field(entry, 1, k);
        put_bytes_field(entry, 2, v);
        put_bytes_field(out, 14, entry);
    }
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << out;
}

inline std::map<std::string, std::string> metadata_of(std::initializer_list<const char*> keys) {
    std::map<std::string, std::string> m;
    for (auto* k : keys) m[k] = "1";
    return m;
}

// Every file a model needs, with the metadata its kind requires.
inline void make_model_folder(const fs::path& dir, std::string_view alias) {
    fs::create_directories(dir);
    const auto cmvn = {"vocab_size", "lfr_window_size", "lfr_window_shift", "neg_mean", "inv_stddev"};
    if (alias == "paraformer-zh") {
        write_onnx_shaped(dir / "model.int8.onnx", metadata_of(cmvn));
    } else if (alias == "sense-voice-small-zh") {
        auto m = metadata_of(cmvn);
        for (auto* k : {"normalize_samples", "lang_zh", "lang_en", "lang_ja", "lang_ko", "lang_auto", "with_itn",
                        "without_itn"})
            m[k] = "1";
        write_onnx_shaped(dir / "model.int8.onnx", m);
    } else if (alias == "whisper-small-multi") {
        auto m = metadata_of({"n_text_layer", "n_text_ctx", "n_text_state", "n_vocab", "sot", "eot", "translate",
                              "transcribe", "no_timestamps", "no_speech", "is_multilingual", "sot_sequence"});
        m["all_language_codes"] = "en,zh,de,ja";
        write_onnx_shaped(dir / "encoder.int8.onnx", m);
        write_onnx_shaped(dir / "decoder.int8.onnx", {});
    } else if (alias == "qwen3-asr-0.6b-int8") {
        for (auto* f : {"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx"})
            write_onnx_shaped(dir / f, {});
        fs::create_directories(dir / "tokenizer");
        for (auto* f : {"tokenizer.json", "vocab.json", "merges.txt"}) std::ofstream(dir / "tokenizer" / f) << "{}";
    } else if (alias == "zipformer-bilingual-zh-en-streaming") {
        write_onnx_shaped(dir / "encoder-epoch-99-avg-1.int8.onnx",
                          metadata_of({"encoder_dims", "attention_dims", "num_encoder_layers", "cnn_module_kernels",
                                       "left_context_len", "T", "decode_chunk_len"}));
        write_onnx_shaped(dir / "decoder-epoch-99-avg-1.onnx", metadata_of({"context_size"}));
        write_onnx_shaped(dir / "joiner-epoch-99-avg-1.int8.onnx", {});
    }
    if (alias != "qwen3-asr-0.6b-int8") std::ofstream(dir / "tokens.txt") << "<blank> 0\n";
}

using testsupport::make_synthetic_model;

// 16-bit PCM of a quiet tone, `ms` milliseconds long.
inline std::vector<std::uint8_t> tone_pcm(int ms) {
    std::vector<std::uint8_t> pcm;
    const int n = 16 * ms;
    for (int i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>((i % 32 < 16) ? 1200 : -1200);
        pcm.push_back(static_cast<std::uint8_t>(v & 0xff));
        pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
    }
    return pcm;
}

// A backend whose recognizers follow a script.
class ScriptedBackend final : public SherpaBackend {
public:
    // Offline answers.
    std::optional<std::string> offline_text = std::string("你好世界");
    // Streaming: the result text after each decode step, and whether that step ends at an endpoint.
    std::vector<std::pair<std::string, bool>> online_steps;

    // Builds wait while held.
    void hold_builds() {
        std::lock_guard l(m);
        builds_held = true;
    }
    void release_builds() {
        std::lock_guard l(m);
        builds_held = false;
        cv.notify_all();
    }
    bool wait_build_started(int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return builds_started >= n; });
    }
    // Decodes wait while held.
    void hold_decodes() {
        std::lock_guard l(m);
        decodes_held = true;
    }
    void release_decodes() {
        std::lock_guard l(m);
        decodes_held = false;
        cv.notify_all();
    }
    bool wait_decode_started(int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return decodes_started >= n; });
    }
    bool wait_decode_finished(int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return decodes_finished >= n; });
    }
    // Lets held builds and decodes go when it ends. Made after the futures of a test that wait on them, it lets
    // them go before those futures are waited for, also when an assert ends the test early.
    struct ReleasedAtExit {
        ScriptedBackend& backend;
        ~ReleasedAtExit() {
            backend.release_builds();
            backend.release_decodes();
        }
    };

    // Waits until every offline recognizer made has been freed.
    bool wait_offline_freed() {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return live_offline_ == 0; });
    }
    int live_offline() const { return live_offline_; }
    int live_online() const { return live_online_; }
    std::vector<OfflineModelSettings> offline_built;
    std::vector<std::optional<std::string>> languages_seen;

    std::expected<std::shared_ptr<OfflineRecognizer>, std::string> create_offline(
        const OfflineModelSettings& s) override {
        wait_while_held();
        std::lock_guard l(m);
        offline_built.push_back(s);
        return std::make_shared<Offline>(*this);
    }
    std::expected<std::shared_ptr<OnlineRecognizer>, std::string> create_online(const OnlineModelSettings&) override {
        wait_while_held();
        return std::make_shared<Online>(*this);
    }

    std::mutex m;
    std::condition_variable cv;
    bool builds_held = false;
    bool decodes_held = false;
    int builds_started = 0;
    int decodes_started = 0;
    int decodes_finished = 0;
    std::atomic<int> live_offline_{0};
    std::atomic<int> live_online_{0};

private:
    void wait_while_held() {
        std::unique_lock l(m);
        ++builds_started;
        cv.notify_all();
        cv.wait(l, [&] { return !builds_held; });
    }

    struct Offline final : OfflineRecognizer {
        explicit Offline(ScriptedBackend& b) : b(b) { ++b.live_offline_; }
        ~Offline() override {
            std::lock_guard l(b.m);
            --b.live_offline_;
            b.cv.notify_all();
        }
        std::optional<std::string> decode(std::span<const float>, const std::optional<std::string>& lang) override {
            std::unique_lock l(b.m);
            b.languages_seen.push_back(lang);
            ++b.decodes_started;
            b.cv.notify_all();
            b.cv.wait(l, [&] { return !b.decodes_held; });
            ++b.decodes_finished;
            b.cv.notify_all();
            return b.offline_text;
        }
        ScriptedBackend& b;
    };
    struct Stream final : OnlineStream {
        Stream(ScriptedBackend& b, std::shared_ptr<OnlineRecognizer> owner) : b(b), owner(std::move(owner)) {}
        void accept_waveform(std::span<const float> s) override { pending += s.empty() ? 0 : 1; }
        bool is_ready() override { return pending > 0 || (finished && step < b.online_steps.size()); }
        void decode() override {
            if (pending > 0) --pending;
            if (step < b.online_steps.size()) current = step++;
        }
        std::optional<std::string> result_text() override {
            if (current < 0) return std::string();
            return b.online_steps[current].first;
        }
        bool is_endpoint() override { return current >= 0 && b.online_steps[current].second; }
        void reset() override {}
        void input_finished() override { finished = true; }
        ScriptedBackend& b;
        std::shared_ptr<OnlineRecognizer> owner;
        int pending = 0;
        bool finished = false;
        std::size_t step = 0;
        long current = -1;
    };
    struct Online final : OnlineRecognizer, std::enable_shared_from_this<Online> {
        explicit Online(ScriptedBackend& b) : b(b) { ++b.live_online_; }
        ~Online() override { --b.live_online_; }
        std::unique_ptr<OnlineStream> create_stream() override {
            return std::make_unique<Stream>(b, shared_from_this());
        }
        ScriptedBackend& b;
    };
};

}  // namespace qm::asr::testing
