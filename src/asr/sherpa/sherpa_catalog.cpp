#include "asr/sherpa/sherpa_catalog.hpp"

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "persistence/dictionary/unicode_lower.hpp"

namespace qm::asr {
namespace fs = std::filesystem;

namespace {

const std::array<SherpaModelSpec, 5>& catalog() {
    static const std::array<SherpaModelSpec, 5> kCatalog = {{
        {"sense-voice-small-zh", "SenseVoice Small (zh/en/ja/ko/yue)", {"zh", "en", "ja", "ko", "yue"}, "balanced",
         SherpaModelFamily::SenseVoice, false},
        {"paraformer-zh", "Paraformer (zh)", {"zh"}, "chinese-strong", SherpaModelFamily::Paraformer, false},
        {"whisper-small-multi", "Whisper Small (multilingual)", {"multi"}, "english-fallback",
         SherpaModelFamily::Whisper, false},
        {"qwen3-asr-0.6b-int8", "Qwen3-ASR 0.6B INT8", {"multi"}, "qwen3-balanced", SherpaModelFamily::Qwen3Asr,
         false},
        {"zipformer-bilingual-zh-en-streaming", "Zipformer Streaming bilingual (zh/en)", {"zh", "en"},
         "streaming-experimental", SherpaModelFamily::Zipformer, true},
    }};
    return kCatalog;
}

}  // namespace

std::string_view family_json_name(SherpaModelFamily family) {
    switch (family) {
        case SherpaModelFamily::SenseVoice: return "senseVoice";
        case SherpaModelFamily::Paraformer: return "paraformer";
        case SherpaModelFamily::Whisper: return "whisper";
        case SherpaModelFamily::Qwen3Asr: return "qwen3Asr";
        case SherpaModelFamily::Zipformer: return "zipformer";
    }
    return "";
}

std::string_view family_message_name(SherpaModelFamily family) {
    switch (family) {
        case SherpaModelFamily::SenseVoice: return "SenseVoice";
        case SherpaModelFamily::Paraformer: return "Paraformer";
        case SherpaModelFamily::Whisper: return "Whisper";
        case SherpaModelFamily::Qwen3Asr: return "Qwen3Asr";
        case SherpaModelFamily::Zipformer: return "Zipformer";
    }
    return "";
}

std::string unknown_alias_text(std::string_view alias) {
    return fmt::format("unknown sherpa-onnx model alias: {}", alias);
}

TextResult<SherpaModelSpec> sherpa_model_spec(std::string_view alias) {
    for (const auto& spec : catalog())
        if (spec.alias == alias) return spec;
    return std::unexpected(unknown_alias_text(alias));
}

TextResult<SherpaModelFamily> sherpa_model_family(std::string_view alias) {
    auto spec = sherpa_model_spec(alias);
    if (!spec) return std::unexpected(std::string("unknown sherpa-onnx model family"));
    return spec->family;
}

std::vector<SherpaCatalogEntry> sherpa_catalog_entries() {
    std::vector<SherpaCatalogEntry> entries;
    for (const auto& spec : catalog()) {
        SherpaCatalogEntry e;
        e.alias = spec.alias;
        e.display_name = spec.display_name;
        for (auto l : spec.languages) e.languages.emplace_back(l);
        e.family = spec.family;
        e.online = spec.online;
        entries.push_back(std::move(e));
    }
    return entries;
}

TextOrError sherpa_model_repo(std::string_view alias, std::string_view owner) {
    std::string_view name;
    if (alias == "sense-voice-small-zh") name = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";
    else if (alias == "paraformer-zh") name = "sherpa-onnx-paraformer-zh-2024-03-09";
    else if (alias == "whisper-small-multi") name = "sherpa-onnx-whisper-small";
    else if (alias == kSherpaStreamingAlias) name = "sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20";
    else return std::unexpected(unknown_alias_text(alias));
    return fmt::format("{}/{}", owner, name);
}

TextResult<std::vector<std::pair<std::string, std::string>>> sherpa_remote_files(std::string_view alias) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    if (alias == "sense-voice-small-zh" || alias == "paraformer-zh")
        return Pairs{{"model.int8.onnx", "model.int8.onnx"}, {"tokens.txt", "tokens.txt"}};
    if (alias == "whisper-small-multi")
        return Pairs{{"small-encoder.int8.onnx", "encoder.int8.onnx"},
                     {"small-decoder.int8.onnx", "decoder.int8.onnx"},
                     {"small-tokens.txt", "tokens.txt"}};
    if (alias == kSherpaStreamingAlias) {
        Pairs pairs;
        for (auto* f : {"encoder-epoch-99-avg-1.int8.onnx", "decoder-epoch-99-avg-1.onnx",
                        "joiner-epoch-99-avg-1.int8.onnx", "tokens.txt"})
            pairs.emplace_back(f, f);
        return pairs;
    }
    return std::unexpected(unknown_alias_text(alias));
}

TextResult<std::vector<std::string>> sherpa_required_files(std::string_view alias) {
    using Names = std::vector<std::string>;
    if (alias == "sense-voice-small-zh" || alias == "paraformer-zh") return Names{"model.int8.onnx", "tokens.txt"};
    if (alias == "whisper-small-multi") return Names{"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"};
    if (alias == kSherpaQwenAlias)
        return Names{"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx", "tokenizer"};
    if (alias == kSherpaStreamingAlias)
        return Names{"encoder-epoch-99-avg-1.int8.onnx", "decoder-epoch-99-avg-1.onnx",
                     "joiner-epoch-99-avg-1.int8.onnx", "tokens.txt"};
    return std::unexpected(unknown_alias_text(alias));
}

namespace {
// A required entry is the file itself: a symbolic link in its place counts as absent, wherever it leads (a model
// is never read from outside its folder through one).
bool is_plain_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec)) && !ec;
}
bool is_plain_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec)) && !ec;
}
}  // namespace

bool sherpa_model_entry_present(std::string_view alias, std::string_view name, const fs::path& path) {
    if (alias == kSherpaQwenAlias && name == "tokenizer") {
        if (!is_plain_folder(path)) return false;
        for (auto* f : {"tokenizer.json", "vocab.json", "merges.txt"})
            if (!is_plain_file(path / f)) return false;
        return true;
    }
    return is_plain_file(path);
}

TextStatus check_sherpa_model_files(std::string_view alias, const fs::path& dir) {
    auto names = sherpa_required_files(alias);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names)
        if (!sherpa_model_entry_present(alias, name, dir / name))
            return std::unexpected(fmt::format("sherpa-onnx model file missing: {}. Place model files under {}", name,
                                               dir.string()));
    return {};
}

Result<fs::path> sherpa_model_dir(const ModelsRootResolver& models_root, std::string_view alias) {
    if (!sherpa_model_spec(alias)) return fail(unknown_alias_text(alias));
    if (!models_root) return fail("models folder is not configured");
    auto root = models_root();
    if (!root) return std::unexpected(root.error());
    const fs::path sherpa = *root / "sherpa-onnx";
    if (auto made = ensure_dir(sherpa); !made) return std::unexpected(made.error());
    return sherpa / std::string(alias);
}

void folder_size_bytes(const fs::path& dir, std::uint64_t& total) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code sec;
        const auto status = it->symlink_status(sec);
        if (sec) return;
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            folder_size_bytes(it->path(), total);
        } else {
            const auto size = it->file_size(sec);
            if (sec) return;
            total += size;
        }
    }
}

std::optional<std::string> normalize_language_hint(const std::optional<std::string>& hint) {
    if (!hint) return std::nullopt;
    std::string lowered = vocab::unicode_lower(text::trim(*hint));
    if (lowered.empty()) return std::nullopt;
    return lowered;
}

void append_with_space(std::string& buffer, std::string_view piece) {
    const std::string_view trimmed = text::trim(piece);
    if (trimmed.empty()) return;
    if (!buffer.empty()) {
        const std::string_view tail = text::trim_end(buffer);
        if (tail.size() == buffer.size()) buffer.push_back(' ');
    }
    buffer.append(trimmed);
}

}  // namespace qm::asr
