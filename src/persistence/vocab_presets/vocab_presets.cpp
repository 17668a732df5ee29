#include "persistence/vocab_presets/vocab_presets.hpp"

#include <mutex>

#include "core/atomic_file.hpp"
#include "json/reader.hpp"
#include "persistence/store_json/file_store.hpp"
#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/keep_aside.hpp"
#include "persistence/store_json/record_fields.hpp"
#include "platform/known_folders.hpp"

namespace qm::store_json {

// A preset needs all three members.
template <>
struct RecordFields<vocab::VocabPreset> {
    static constexpr std::string_view name = "VocabPreset";
    template <class Record, class Visit>
    static void each(Record& p, Visit&& field) {
        field("id", p.id);
        field("name", p.name);
        field("phrases", p.phrases);
    }
};

// Every member may be left out (an empty list); the array form gives them by position.
template <>
struct RecordFields<vocab::VocabPresetStore> {
    static constexpr std::string_view name = "VocabPresetStore";
    template <class Record, class Visit>
    static void each(Record& s, Visit&& field) {
        field(Field("custom").or_default(), s.custom);
        field(Field("overrides").or_default(), s.overrides);
        field(Field("disabledBuiltinPresetIds").or_default(), s.disabled_builtin_preset_ids);
    }
};

}  // namespace qm::store_json

namespace qm::vocab {
namespace fs = std::filesystem;

namespace {

// Serialises the read-check-write of the file between callers on different threads.
std::mutex& presets_file_mutex() {
    static std::mutex m;
    return m;
}

Result<fs::path> presets_path() { return store_json::data_file_path(kVocabPresetsFileName); }

}  // namespace

Result<VocabPresetStore> vocab_preset_store_from_value(const nlohmann::ordered_json& value) {
    auto store = json::read_value(nlohmann::json(value), store_json::read_record<VocabPresetStore>);
    if (!store) return fail(store.error().to_error());
    return std::move(*store);
}

Result<VocabPresetStore> read_vocab_preset_store(std::string_view bytes) {
    return store_json::read_document_text(bytes, store_json::read_record<VocabPresetStore>);
}

Result<std::string> encode_vocab_presets(const VocabPresetStore& store) {
    return store_json::encode_text(store, json::Layout::Pretty);
}

std::string serialize_vocab_preset_store(const VocabPresetStore& store) {
    return store_json::compact_or_null(store);
}

Result<VocabPresetStore> load_vocab_presets_file(const fs::path& path) {
    return store_json::load_file<VocabPresetStore>(path, read_vocab_preset_store);
}

Status save_vocab_presets_file(const fs::path& path, const VocabPresetStore& store) {
    auto bytes = encode_vocab_presets(store);
    if (!bytes) return fail(bytes.error().context("encode vocab presets failed"));
    std::lock_guard lock(presets_file_mutex());
    if (auto old = load_vocab_presets_file(path); !old) {
        if (auto kept = store_json::keep_unreadable_aside(path, "[vocab]", old.error()); !kept)
            return fail(kept.error());
    }
    return write_file_atomically(path, *bytes);
}

Result<VocabPresetStore> list_vocab_presets() {
    auto path = presets_path();
    if (!path) return fail(path.error());
    std::lock_guard lock(presets_file_mutex());
    return load_vocab_presets_file(*path);
}

Status save_vocab_presets(const VocabPresetStore& store) {
    auto path = presets_path();
    if (!path) return fail(path.error());
    return save_vocab_presets_file(*path, store);
}

}  // namespace qm::vocab
