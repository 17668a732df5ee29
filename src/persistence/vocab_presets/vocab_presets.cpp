#include "persistence/vocab_presets/vocab_presets.hpp"

#include "json/reader.hpp"

#include <mutex>

#include "core/atomic_file.hpp"
#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/keep_aside.hpp"
#include "platform/known_folders.hpp"

namespace qm::vocab {
namespace fs = std::filesystem;
using store_json::Value;

namespace {

// Serialises the read-check-write of the file between callers on different threads.
std::mutex& presets_file_mutex() {
    static std::mutex m;
    return m;
}

json::Result<VocabPreset> read_preset(json::Reader& r) {
    VocabPreset preset;
    json::StructReader record("VocabPreset");
    record.field("id", preset.id).field("name", preset.name).field("phrases", preset.phrases);
    if (auto ok = record.read(r); !ok) return json::fail(std::move(ok.error()));
    return preset;
}

// Every member may be left out (an empty list); the array form gives them by position.
json::Result<VocabPresetStore> read_store(json::Reader& r) {
    VocabPresetStore store;
    auto presets = [](json::Reader& rr) { return json::read_vector(rr, read_preset); };
    json::StructReader record("VocabPresetStore");
    record.field("custom", store.custom, presets)
        .field("overrides", store.overrides, presets)
        .field("disabledBuiltinPresetIds", store.disabled_builtin_preset_ids)
        .all_or_default();
    if (auto ok = record.read(r); !ok) return json::fail(std::move(ok.error()));
    return store;
}

Value preset_value(const VocabPreset& preset) {
    Value v = Value::object();
    v["id"] = preset.id;
    v["name"] = preset.name;
    v["phrases"] = preset.phrases;
    return v;
}

Value store_value(const VocabPresetStore& store) {
    Value custom = Value::array();
    for (const auto& p : store.custom) custom.push_back(preset_value(p));
    Value overrides = Value::array();
    for (const auto& p : store.overrides) overrides.push_back(preset_value(p));
    Value v = Value::object();
    v["custom"] = std::move(custom);
    v["overrides"] = std::move(overrides);
    v["disabledBuiltinPresetIds"] = store.disabled_builtin_preset_ids;
    return v;
}

Result<fs::path> presets_path() {
    auto dir = platform::app_data_dir();
    if (!dir) return fail(dir.error());
    if (auto ok = ensure_dir(*dir); !ok) return fail(ok.error());
    return *dir / kVocabPresetsFileName;
}

}  // namespace

Result<VocabPresetStore> vocab_preset_store_from_value(const Value& value) {
    auto store = json::read_value(nlohmann::json(value), read_store);
    if (!store) return fail(store.error().to_error());
    return std::move(*store);
}

Result<VocabPresetStore> read_vocab_preset_store(std::string_view bytes) {
    return store_json::read_document_text(bytes, read_store);
}

Result<std::string> encode_vocab_presets(const VocabPresetStore& store) { return store_json::dump_pretty(store_value(store)); }

std::string serialize_vocab_preset_store(const VocabPresetStore& store) {
    return store_json::compact_or_null(store_value(store));
}

Result<VocabPresetStore> load_vocab_presets_file(const fs::path& path) {
    return store_json::load_file<VocabPresetStore>(path, read_vocab_preset_store);
}

Status save_vocab_presets_file(const fs::path& path, const VocabPresetStore& store) {
    auto bytes = encode_vocab_presets(store);
    if (!bytes) return fail(bytes.error().context("encode vocab presets failed"));
    std::lock_guard lock(presets_file_mutex());
    if (auto old = load_vocab_presets_file(path); !old) {
        if (auto kept = store_json::keep_unreadable_aside(path, "[vocab]", old.error()); !kept) return fail(kept.error());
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
