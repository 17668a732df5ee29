#include "asr/sherpa/sherpa_recognizers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "asr/sherpa/onnx_metadata.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"

namespace qm::asr {
namespace fs = std::filesystem;

namespace {

TextOrError utf8_path(const fs::path& dir, std::string_view name) {
    const std::string p = (dir / std::string(name)).string();
    if (!utf::is_valid_utf8(p))
        return std::unexpected(fmt::format("path is not valid UTF-8: {}", utf::sanitize_utf8(p)));
    return p;
}

struct FileKeys {
    std::string_view file;
    std::vector<std::string_view> keys;
};

// The metadata keys the library reads without a fallback, per model file.
std::vector<FileKeys> required_metadata(std::string_view alias) {
    const std::vector<std::string_view> cmvn = {"vocab_size", "lfr_window_size", "lfr_window_shift", "neg_mean",
                                                "inv_stddev"};
    auto family = sherpa_model_family(alias);
    if (!family) return {};
    switch (*family) {
        case SherpaModelFamily::Paraformer:
            return {{"model.int8.onnx", cmvn}};
        case SherpaModelFamily::SenseVoice: {
            std::vector<std::string_view> keys = cmvn;
            for (auto* k : {"normalize_samples", "lang_zh", "lang_en", "lang_ja", "lang_ko", "lang_auto", "with_itn",
                            "without_itn"})
                keys.emplace_back(k);
            return {{"model.int8.onnx", keys}};
        }
        case SherpaModelFamily::Whisper:
            return {{"encoder.int8.onnx",
                     {"n_text_layer", "n_text_ctx", "n_text_state", "n_vocab", "sot", "eot", "translate",
                      "transcribe", "no_timestamps", "no_speech", "is_multilingual", "sot_sequence"}},
                    {"decoder.int8.onnx", {}}};
        case SherpaModelFamily::Qwen3Asr:
            return {{"conv_frontend.onnx", {}}, {"encoder.int8.onnx", {}}, {"decoder.int8.onnx", {}}};
        case SherpaModelFamily::Zipformer:
            return {{"encoder-epoch-99-avg-1.int8.onnx",
                     {"encoder_dims", "attention_dims", "num_encoder_layers", "cnn_module_kernels",
                      "left_context_len", "T", "decode_chunk_len"}},
                    {"decoder-epoch-99-avg-1.onnx", {"context_size"}},
                    {"joiner-epoch-99-avg-1.int8.onnx", {}}};
    }
    return {};
}

}  // namespace

int sherpa_thread_count(unsigned reported, SherpaModelFamily family) {
    if (family == SherpaModelFamily::Qwen3Asr) return 3;
    if (reported == 0) return 2;
    return static_cast<int>(std::min(reported, 4u));
}

TextResult<OfflineModelSettings> offline_model_settings(std::string_view alias, const fs::path& dir,
                                                        unsigned reported) {
    auto family = sherpa_model_family(alias);
    if (!family) return std::unexpected(family.error());
    OfflineModelSettings s;
    s.family = *family;
    s.num_threads = sherpa_thread_count(reported, *family);
    auto path = [&](std::string_view name, std::string& out) -> bool {
        auto p = utf8_path(dir, name);
        if (!p) return false;
        out = *p;
        return true;
    };
    auto bad_path = [&](std::string_view name) {
        return std::unexpected(utf8_path(dir, name).error());
    };
    switch (*family) {
        case SherpaModelFamily::SenseVoice:
        case SherpaModelFamily::Paraformer:
            if (!path("tokens.txt", s.tokens)) return bad_path("tokens.txt");
            if (!path("model.int8.onnx", s.model)) return bad_path("model.int8.onnx");
            if (*family == SherpaModelFamily::SenseVoice) {
                s.language = "auto";
                s.use_itn = true;
            }
            break;
        case SherpaModelFamily::Whisper:
            if (!path("tokens.txt", s.tokens)) return bad_path("tokens.txt");
            if (!path("encoder.int8.onnx", s.encoder)) return bad_path("encoder.int8.onnx");
            if (!path("decoder.int8.onnx", s.decoder)) return bad_path("decoder.int8.onnx");
            // Empty means automatic detection; the text "auto" is not a language the library knows.
            s.language.clear();
            s.task = "transcribe";
            break;
        case SherpaModelFamily::Qwen3Asr:
            if (!path("conv_frontend.onnx", s.conv_frontend)) return bad_path("conv_frontend.onnx");
            if (!path("encoder.int8.onnx", s.encoder)) return bad_path("encoder.int8.onnx");
            if (!path("decoder.int8.onnx", s.decoder)) return bad_path("decoder.int8.onnx");
            if (!path("tokenizer", s.tokenizer)) return bad_path("tokenizer");
            break;
        case SherpaModelFamily::Zipformer:
            return std::unexpected(std::string("zipformer is not supported by offline batch M2"));
    }
    return s;
}

TextResult<OnlineModelSettings> online_model_settings(std::string_view alias, const fs::path& dir, unsigned reported) {
    auto family = sherpa_model_family(alias);
    if (!family) return std::unexpected(family.error());
    if (*family != SherpaModelFamily::Zipformer)
        return std::unexpected(
            fmt::format("sherpa-onnx family {} is not supported by online ASR", family_message_name(*family)));
    OnlineModelSettings s;
    s.num_threads = sherpa_thread_count(reported, *family);
    const std::pair<std::string_view, std::string*> files[] = {{"tokens.txt", &s.tokens},
                                                               {"encoder-epoch-99-avg-1.int8.onnx", &s.encoder},
                                                               {"decoder-epoch-99-avg-1.onnx", &s.decoder},
                                                               {"joiner-epoch-99-avg-1.int8.onnx", &s.joiner}};
    for (const auto& [name, out] : files) {
        auto p = utf8_path(dir, name);
        if (!p) return std::unexpected(p.error());
        *out = *p;
    }
    return s;
}

TextResult<ModelLanguages> check_model_metadata(std::string_view alias, const fs::path& dir) {
    ModelLanguages languages;
    auto family = sherpa_model_family(alias);
    if (!family) return std::unexpected(family.error());
    if (*family == SherpaModelFamily::SenseVoice) languages.codes = {"zh", "en", "ja", "ko", "yue"};
    for (const auto& [file, keys] : required_metadata(alias)) {
        const fs::path p = dir / std::string(file);
        auto info = read_onnx_model_info(p);
        if (!info) return std::unexpected(fmt::format("sherpa-onnx model file is damaged: {}", p.string()));
        for (auto key : keys)
            if (!info->metadata.contains(std::string(key)))
                return std::unexpected(fmt::format("sherpa-onnx model file {} lacks metadata {}", p.string(), key));
        if (*family == SherpaModelFamily::Whisper && file == "encoder.int8.onnx") {
            auto it = info->metadata.find("all_language_codes");
            if (it != info->metadata.end())
                for (auto code : text::split(it->second, ','))
                    if (auto c = text::trim(code); !c.empty()) languages.codes.emplace(c);
        }
    }
    return languages;
}

namespace {

// The settings, then the metadata check, then the guarded build; the recognizer lands in `slot`.
template <class Settings, class Recognizer>
TextResult<BuiltRecognizer> build_recognizer(
    TextResult<Settings> settings, bool debug, std::string_view alias, const fs::path& dir,
    const std::function<TextResult<std::shared_ptr<Recognizer>>(const Settings&)>& create,
    std::shared_ptr<Recognizer> BuiltRecognizer::*slot) {
    if (!settings) return std::unexpected(settings.error());
    settings->debug = debug;
    auto languages = check_model_metadata(alias, dir);
    if (!languages) return std::unexpected(languages.error());
    auto r = create(*settings);
    if (!r) return std::unexpected(r.error());
    BuiltRecognizer built;
    built.*slot = std::move(*r);
    built.languages = std::move(*languages);
    return built;
}

}  // namespace

TextResult<BuiltRecognizer> create_online_recognizer(SherpaBackend& backend, std::string_view alias,
                                                     const fs::path& dir, bool debug) {
    return build_recognizer<OnlineModelSettings, OnlineRecognizer>(
        online_model_settings(alias, dir, std::thread::hardware_concurrency()), debug, alias, dir,
        [&](const OnlineModelSettings& s) { return backend.create_online(s); }, &BuiltRecognizer::online);
}

TextResult<BuiltRecognizer> create_offline_recognizer(SherpaBackend& backend, std::string_view alias,
                                                      const fs::path& dir, bool debug) {
    return build_recognizer<OfflineModelSettings, OfflineRecognizer>(
        offline_model_settings(alias, dir, std::thread::hardware_concurrency()), debug, alias, dir,
        [&](const OfflineModelSettings& s) { return backend.create_offline(s); }, &BuiltRecognizer::offline);
}

std::optional<std::string> accepted_language_hint(std::string_view alias, const ModelLanguages& languages,
                                                  const std::optional<std::string>& hint) {
    auto normalized = normalize_language_hint(hint);
    if (!normalized) return std::nullopt;
    if (languages.codes.contains(*normalized)) return normalized;
    if (!languages.codes.empty())
        log::warn("[sherpa-asr] language hint {} is not a language of model {}; detecting the language instead",
                  *normalized, alias);
    return std::nullopt;
}

}  // namespace qm::asr
