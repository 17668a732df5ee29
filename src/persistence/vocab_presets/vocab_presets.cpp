#include "persistence/vocab_presets/vocab_presets.hpp"

#include <mutex>

#include "core/atomic_file.hpp"
#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/keep_aside.hpp"
#include "persistence/store_json/strict_reader.hpp"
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

Result<std::vector<std::string>> read_string_list(const Value& value, std::string_view key) {
    return store_json::read_sequence(value, key,
                                     [key](const Value& element) { return store_json::read_string(element, key); });
}

// A preset from its three member values, in either form.
Result<VocabPreset> preset_from(const Value& id_value, const Value& name_value, const Value& phrases_value) {
    auto id = store_json::read_string(id_value, "id");
    if (!id) return fail(id.error());
    auto name = store_json::read_string(name_value, "name");
    if (!name) return fail(name.error());
    auto phrases = read_string_list(phrases_value, "phrases");
    if (!phrases) return fail(phrases.error());
    return VocabPreset{std::move(*id), std::move(*name), std::move(*phrases)};
}

Result<VocabPreset> read_preset(const Value& value) {
    if (value.is_array()) {
        if (value.size() != 3) return fail("invalid length, expected struct VocabPreset with 3 elements");
        return preset_from(value[0], value[1], value[2]);
    }
    if (!value.is_object()) return fail(store_json::invalid_type(value, "struct VocabPreset"));
    for (const char* key : {"id", "name", "phrases"}) {
        if (!value.contains(key)) return fail(std::string("missing field `") + key + "`");
    }
    return preset_from(value.at("id"), value.at("name"), value.at("phrases"));
}

Result<std::vector<VocabPreset>> read_preset_list(const Value& value, std::string_view key) {
    return store_json::read_sequence(value, key, read_preset);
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
    // The member values of either form, null where the form leaves a member out.
    const Value* members[3] = {nullptr, nullptr, nullptr};
    if (value.is_array()) {
        if (value.size() > 3) return fail("invalid length, expected struct VocabPresetStore with 3 elements");
        for (std::size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
    } else if (value.is_object()) {
        constexpr const char* keys[3] = {"custom", "overrides", "disabledBuiltinPresetIds"};
        for (std::size_t i = 0; i < 3; ++i) {
            if (auto it = value.find(keys[i]); it != value.end()) members[i] = &*it;
        }
    } else {
        return fail(store_json::invalid_type(value, "struct VocabPresetStore"));
    }
    VocabPresetStore store;
    if (members[0]) {
        auto custom = read_preset_list(*members[0], "custom");
        if (!custom) return fail(custom.error());
        store.custom = std::move(*custom);
    }
    if (members[1]) {
        auto overrides = read_preset_list(*members[1], "overrides");
        if (!overrides) return fail(overrides.error());
        store.overrides = std::move(*overrides);
    }
    if (members[2]) {
        auto ids = read_string_list(*members[2], "disabledBuiltinPresetIds");
        if (!ids) return fail(ids.error());
        store.disabled_builtin_preset_ids = std::move(*ids);
    }
    return store;
}

Result<VocabPresetStore> read_vocab_preset_store(std::string_view bytes) {
    auto doc = store_json::parse_document(bytes);
    if (!doc) return fail(doc.error());
    return vocab_preset_store_from_value(*doc);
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
