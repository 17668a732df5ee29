#pragma once
// The user's vocabulary presets, file "vocab-presets.json": named phrase lists that the pages combine with their
// own built-in presets. The native side neither merges, sorts, de-duplicates nor checks them; it reads the file
// for the pages and replaces it with what they send.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace qm::vocab {

struct VocabPreset {
    std::string id;
    std::string name;
    std::vector<std::string> phrases;
    bool operator==(const VocabPreset&) const = default;
};

struct VocabPresetStore {
    std::vector<VocabPreset> custom;
    std::vector<VocabPreset> overrides;
    std::vector<std::string> disabled_builtin_preset_ids;
    bool operator==(const VocabPresetStore&) const = default;
};

inline constexpr std::string_view kVocabPresetsFileName = "vocab-presets.json";

// Reads a store from an already-parsed value: an object with the keys custom, overrides and
// disabledBuiltinPresetIds (each absent → empty, otherwise an array; other keys ignored), or the positional form
// (an array of at most three elements). A preset is an object with id, name and phrases, or an array of exactly
// those three values. Any violation fails the whole value.
Result<VocabPresetStore> vocab_preset_store_from_value(const nlohmann::ordered_json& value);
// The same rules over file bytes, where in addition a key repeated within an object, a byte-order mark and
// anything after the value fail.
Result<VocabPresetStore> read_vocab_preset_store(std::string_view bytes);

// Pretty two-space form of the file (no final line break; "[]" for empty arrays).
Result<std::string> encode_vocab_presets(const VocabPresetStore& store);
// Compact form returned to the pages: all three keys, in order.
std::string serialize_vocab_preset_store(const VocabPresetStore& store);

// Missing file (or unreadable metadata) or zero bytes → empty store; "read failed: <path>" / "decode failed: <path>".
Result<VocabPresetStore> load_vocab_presets_file(const std::filesystem::path& path);
// Encodes ("encode vocab presets failed") and writes atomically. An existing file that cannot be read or decoded
// is kept aside first (with a warning), so a save never destroys presets the program could not read.
Status save_vocab_presets_file(const std::filesystem::path& path, const VocabPresetStore& store);

// The two page operations on "vocab-presets.json" in the roaming data folder (created when missing; errors
// "APPDATA not set" / "create dir failed: <dir>"). Listing never creates the file.
Result<VocabPresetStore> list_vocab_presets();
Status save_vocab_presets(const VocabPresetStore& store);

}  // namespace qm::vocab
