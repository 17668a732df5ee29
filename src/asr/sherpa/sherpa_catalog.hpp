#pragma once
// The catalog of the on-device sherpa-onnx models: aliases, families, the files each model needs, where a model's
// files live under the models folder, and the small text helpers that the sessions share.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qm::asr {

enum class SherpaModelFamily { SenseVoice = 0, Paraformer = 1, Whisper = 2, Qwen3Asr = 3, Zipformer = 4 };

// "senseVoice", "paraformer", "whisper", "qwen3Asr", "zipformer".
std::string_view family_json_name(SherpaModelFamily family);
// "SenseVoice", "Paraformer", "Whisper", "Qwen3Asr", "Zipformer".
std::string_view family_message_name(SherpaModelFamily family);

struct SherpaModelSpec {
    std::string_view alias;
    std::string_view display_name;
    std::vector<std::string_view> languages;
    std::string_view tier;
    SherpaModelFamily family;
    bool online;
};

struct SherpaCatalogEntry {
    std::string alias;
    std::string display_name;
    std::vector<std::string> languages;
    SherpaModelFamily family;
    bool online = false;
    bool cached = false;
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> file_size_mb;
};

inline constexpr std::string_view kSherpaDefaultAlias = "sense-voice-small-zh";
inline constexpr std::string_view kSherpaQwenAlias = "qwen3-asr-0.6b-int8";
inline constexpr std::string_view kSherpaStreamingAlias = "zipformer-bilingual-zh-en-streaming";

// "unknown sherpa-onnx model alias: <alias>".
std::string unknown_alias_text(std::string_view alias);

// The record of `alias` (exact byte match), or the unknown-alias error.
TextResult<SherpaModelSpec> sherpa_model_spec(std::string_view alias);
TextResult<SherpaModelFamily> sherpa_model_family(std::string_view alias);
// The five entries in catalog order, with cached false, 0 bytes and no folder size.
std::vector<SherpaCatalogEntry> sherpa_catalog_entries();
TextOrError sherpa_model_repo(std::string_view alias, std::string_view owner);
TextResult<std::vector<std::pair<std::string, std::string>>> sherpa_remote_files(std::string_view alias);
TextResult<std::vector<std::string>> sherpa_required_files(std::string_view alias);

// Whether the required entry `name` of `alias` at `path` is usable: the qwen3 tokenizer folder holds its three
// files; any other entry is a regular file. A symbolic link in place of an entry (or of a tokenizer file) counts
// as absent, and so does a path that cannot be examined.
bool sherpa_model_entry_present(std::string_view alias, std::string_view name, const std::filesystem::path& path);
// The first missing entry as "sherpa-onnx model file missing: <name>. Place model files under <folder>".
TextStatus check_sherpa_model_files(std::string_view alias, const std::filesystem::path& dir);

// Where the models folder comes from (the user's models base folder); set once by the program.
using ModelsRootResolver = std::function<Result<std::filesystem::path>()>;
// <models folder>/sherpa-onnx/<alias>; creates "sherpa-onnx" but not the alias folder.
Result<std::filesystem::path> sherpa_model_dir(const ModelsRootResolver& models_root, std::string_view alias);

// Adds the sizes of the regular files below `dir` (links skipped, unreadable entries add nothing).
void folder_size_bytes(const std::filesystem::path& dir, std::uint64_t& total);

// Trimmed and lower-cased; none when nothing is left.
std::optional<std::string> normalize_language_hint(const std::optional<std::string>& hint);
// Appends the trimmed `piece`, with one space in between unless `buffer` is empty or ends in white space.
void append_with_space(std::string& buffer, std::string_view piece);

}  // namespace qm::asr
