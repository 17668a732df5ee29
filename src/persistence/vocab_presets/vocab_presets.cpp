#include "persistence/vocab_presets/vocab_presets.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/atomic_file.hpp"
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
    if (!value.is_array()) return fail(fmt::format("{} (field `{}`)", store_json::invalid_type(value, "a sequence").message(), key));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto text = store_json::read_string(element, key);
        if (!text) return fail(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

Result<VocabPreset> read_preset(const Value& value) {
    VocabPreset preset;
    if (value.is_array()) {
        if (value.size() != 3) return fail("invalid length, expected struct VocabPreset with 3 elements");
        auto id = store_json::read_string(value[0], "id");
        if (!id) return fail(id.error());
        auto name = store_json::read_string(value[1], "name");
        if (!name) return fail(name.error());
        auto phrases = read_string_list(value[2], "phrases");
        if (!phrases) return fail(phrases.error());
        return VocabPreset{std::move(*id), std::move(*name), std::move(*phrases)};
    }
    if (!value.is_object()) return fail(store_json::invalid_type(value, "struct VocabPreset"));
    for (const char* key : {"id", "name", "phrases"}) {
        if (!value.contains(key)) return fail(std::string("missing field `") + key + "`");
    }
    auto id = store_json::read_string(value.at("id"), "id");
    if (!id) return fail(id.error());
    auto name = store_json::read_string(value.at("name"), "name");
    if (!name) return fail(name.error());
    auto phrases = read_string_list(value.at("phrases"), "phrases");
    if (!phrases) return fail(phrases.error());
    return VocabPreset{std::move(*id), std::move(*name), std::move(*phrases)};
}

Result<std::vector<VocabPreset>> read_preset_list(const Value& value, std::string_view key) {
    if (!value.is_array()) return fail(fmt::format("{} (field `{}`)", store_json::invalid_type(value, "a sequence").message(), key));
    std::vector<VocabPreset> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto preset = read_preset(element);
        if (!preset) return fail(preset.error());
        out.push_back(std::move(*preset));
    }
    return out;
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
    VocabPresetStore store;
    if (value.is_array()) {
        if (value.size() > 3) return fail("invalid length, expected struct VocabPresetStore with 3 elements");
        if (value.size() > 0) {
            auto custom = read_preset_list(value[0], "custom");
            if (!custom) return fail(custom.error());
            store.custom = std::move(*custom);
        }
        if (value.size() > 1) {
            auto overrides = read_preset_list(value[1], "overrides");
            if (!overrides) return fail(overrides.error());
            store.overrides = std::move(*overrides);
        }
        if (value.size() > 2) {
            auto ids = read_string_list(value[2], "disabledBuiltinPresetIds");
            if (!ids) return fail(ids.error());
            store.disabled_builtin_preset_ids = std::move(*ids);
        }
        return store;
    }
    if (!value.is_object()) return fail(store_json::invalid_type(value, "struct VocabPresetStore"));
    if (auto it = value.find("custom"); it != value.end()) {
        auto custom = read_preset_list(*it, "custom");
        if (!custom) return fail(custom.error());
        store.custom = std::move(*custom);
    }
    if (auto it = value.find("overrides"); it != value.end()) {
        auto overrides = read_preset_list(*it, "overrides");
        if (!overrides) return fail(overrides.error());
        store.overrides = std::move(*overrides);
    }
    if (auto it = value.find("disabledBuiltinPresetIds"); it != value.end()) {
        auto ids = read_string_list(*it, "disabledBuiltinPresetIds");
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
    auto text = store_json::dump_compact(store_value(store));
    return text ? *text : std::string("null");
}

Result<VocabPresetStore> load_vocab_presets_file(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return VocabPresetStore{};
    auto bytes = read_file_bytes(path);
    if (!bytes) return fail(bytes.error());
    if (bytes->empty()) return VocabPresetStore{};
    auto store = read_vocab_preset_store(*bytes);
    if (!store) return fail(store.error().context("decode failed: " + path.string()));
    return store;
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
