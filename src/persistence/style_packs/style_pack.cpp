#include "persistence/style_packs/style_pack.hpp"

#include <fmt/format.h>

#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/polish_mode_text.hpp"
#include "persistence/store_json/strict_reader.hpp"

namespace qm::stylepacks {
using store_json::optional_value;
using store_json::Value;

namespace {

constexpr std::string_view kKindTexts[] = {"builtin", "imported"};
constexpr std::string_view kFieldKeys[] = {"id",       "name",    "description", "author",     "version",
                                           "kind",     "baseMode", "prompt",     "examples",   "tags",
                                           "iconPath", "createdAt", "updatedAt", "enabled",    "active",
                                           "recommendedModel", "compatibleAppVersion", "originPackId",
                                           "originAuthorLogin"};

enum class Source { Text, Value };

// An enumeration given as a string, or (as the JSON reader also allows) as a map with one member named after
// the value whose value is null.
Result<std::string> read_enum_name(const Value& value, std::string_view key, Source source) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return value.begin().key();
    if (source == Source::Value) {
        return fail(fmt::format("{} (field `{}`)", store_json::invalid_type(value, "string or map").message(), key));
    }
    return fail(fmt::format("expected value, found {} (field `{}`)", store_json::describe(value), key));
}

Result<std::vector<std::string>> read_tags(const Value& value) {
    return store_json::read_sequence(value, "tags",
                                     [](const Value& element) { return store_json::read_string(element, "tags"); });
}

Result<StylePackExample> read_example(const Value& value) {
    StylePackExample example;
    auto set = [&](int index, const Value& member) -> Status {
        switch (index) {
            case 0: {
                auto v = store_json::read_optional_string(member, "title");
                if (!v) return fail(v.error());
                example.title = std::move(*v);
                return {};
            }
            case 1: {
                auto v = store_json::read_string(member, "input");
                if (!v) return fail(v.error());
                example.input = std::move(*v);
                return {};
            }
            default: {
                auto v = store_json::read_string(member, "output");
                if (!v) return fail(v.error());
                example.output = std::move(*v);
                return {};
            }
        }
    };
    if (value.is_array()) {
        if (value.size() > 3) return fail("invalid length, expected struct StylePackExample with 3 elements");
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto ok = set(static_cast<int>(i), value[i]); !ok) return fail(ok.error());
        }
        return example;
    }
    if (!value.is_object()) return fail(store_json::invalid_type(value, "struct StylePackExample"));
    for (const auto& [key, member] : value.items()) {
        int index = key == "title" ? 0 : key == "input" ? 1 : key == "output" ? 2 : -1;
        if (index < 0) continue;
        if (auto ok = set(index, member); !ok) return fail(ok.error());
    }
    return example;
}

Result<std::vector<StylePackExample>> read_examples(const Value& value) {
    return store_json::read_sequence(value, "examples", read_example);
}

Status read_field(StylePack& pack, int field, const Value& member, Source source) {
    auto text = [&](std::string& out) -> Status {
        auto v = store_json::read_string(member, kFieldKeys[field - 1]);
        if (!v) return fail(v.error());
        out = std::move(*v);
        return {};
    };
    auto optional_text = [&](std::optional<std::string>& out) -> Status {
        auto v = store_json::read_optional_string(member, kFieldKeys[field - 1]);
        if (!v) return fail(v.error());
        out = std::move(*v);
        return {};
    };
    auto boolean = [&](bool& out) -> Status {
        auto v = store_json::read_bool(member, kFieldKeys[field - 1]);
        if (!v) return fail(v.error());
        out = *v;
        return {};
    };
    switch (field) {
        case 1: return text(pack.id);
        case 2: return text(pack.name);
        case 3: return text(pack.description);
        case 4: return optional_text(pack.author);
        case 5: return text(pack.version);
        case 6: {
            auto name = read_enum_name(member, "kind", source);
            if (!name) return fail(name.error());
            auto kind = style_pack_kind_from_name(*name);
            if (!kind) return fail(kind.error());
            pack.kind = *kind;
            return {};
        }
        case 7: {
            auto name = read_enum_name(member, "baseMode", source);
            if (!name) return fail(name.error());
            auto mode = store_json::polish_mode_from_text(*name);
            if (!mode) return fail(store_json::unknown_variant(*name, store_json::kPolishModeTexts));
            pack.base_mode = *mode;
            return {};
        }
        case 8: return text(pack.prompt);
        case 9: {
            auto examples = read_examples(member);
            if (!examples) return fail(examples.error());
            pack.examples = std::move(*examples);
            return {};
        }
        case 10: {
            auto tags = read_tags(member);
            if (!tags) return fail(tags.error());
            pack.tags = std::move(*tags);
            return {};
        }
        case 11: return optional_text(pack.icon_path);
        case 12: return optional_text(pack.created_at);
        case 13: return optional_text(pack.updated_at);
        case 14: return boolean(pack.enabled);
        case 15: return boolean(pack.active);
        case 16: return optional_text(pack.recommended_model);
        case 17: return optional_text(pack.compatible_app_version);
        case 18: return optional_text(pack.origin_pack_id);
        default: return optional_text(pack.origin_author_login);
    }
}

Result<StylePack> read_pack(const Value& value, Source source) {
    StylePack pack;  // every field not given keeps its default
    if (value.is_array()) {
        if (value.size() > std::size(kFieldKeys)) return fail("invalid length, expected struct StylePack with 19 elements");
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto ok = read_field(pack, static_cast<int>(i) + 1, value[i], source); !ok) return fail(ok.error());
        }
        return pack;
    }
    if (!value.is_object()) return fail(store_json::invalid_type(value, "struct StylePack"));
    for (const auto& [key, member] : value.items()) {
        auto field = style_pack_field_from_key(key);
        if (!field) continue;
        if (auto ok = read_field(pack, *field, member, source); !ok) return fail(ok.error());
    }
    return pack;
}

}  // namespace

std::string_view style_pack_kind_text(StylePackKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }
std::string_view style_pack_kind_label(StylePackKind kind) {
    return kind == StylePackKind::Builtin ? "Builtin" : "Imported";
}

Result<StylePackKind> style_pack_kind_from_name(std::string_view name) {
    if (name == "builtin") return StylePackKind::Builtin;
    if (name == "imported") return StylePackKind::Imported;
    return fail(store_json::unknown_variant(name, kKindTexts));
}

std::optional<int> style_pack_field_from_key(std::string_view key) {
    for (std::size_t i = 0; i < std::size(kFieldKeys); ++i) {
        if (kFieldKeys[i] == key) return static_cast<int>(i) + 1;
    }
    return std::nullopt;
}

Value style_pack_examples_value(const std::vector<StylePackExample>& examples) {
    Value list = Value::array();
    for (const auto& e : examples) {
        Value v = Value::object();
        v["title"] = optional_value(e.title);
        v["input"] = e.input;
        v["output"] = e.output;
        list.push_back(std::move(v));
    }
    return list;
}

Value style_pack_value(const StylePack& p) {
    Value v = Value::object();
    v["id"] = p.id;
    v["name"] = p.name;
    v["description"] = p.description;
    v["author"] = optional_value(p.author);
    v["version"] = p.version;
    v["kind"] = std::string(style_pack_kind_text(p.kind));
    v["baseMode"] = std::string(store_json::polish_mode_text(p.base_mode));
    v["prompt"] = p.prompt;
    v["examples"] = style_pack_examples_value(p.examples);
    v["tags"] = p.tags;
    v["iconPath"] = optional_value(p.icon_path);
    v["createdAt"] = optional_value(p.created_at);
    v["updatedAt"] = optional_value(p.updated_at);
    v["enabled"] = p.enabled;
    v["active"] = p.active;
    v["recommendedModel"] = optional_value(p.recommended_model);
    v["compatibleAppVersion"] = optional_value(p.compatible_app_version);
    v["originPackId"] = optional_value(p.origin_pack_id);
    v["originAuthorLogin"] = optional_value(p.origin_author_login);
    return v;
}

std::string serialize_style_pack(const StylePack& pack) { return store_json::compact_or_null(style_pack_value(pack)); }

std::string serialize_style_packs(const std::vector<StylePack>& packs) {
    std::string out = "[";
    for (std::size_t i = 0; i < packs.size(); ++i) {
        if (i) out += ',';
        out += serialize_style_pack(packs[i]);
    }
    return out + "]";
}

Result<std::string> write_style_pack_examples_pretty(const std::vector<StylePackExample>& examples) {
    return store_json::dump_pretty(style_pack_examples_value(examples));
}

Result<StylePack> read_style_pack(const Value& value) { return read_pack(value, Source::Text); }
Result<StylePack> read_style_pack_from_value(const Value& value) { return read_pack(value, Source::Value); }
Result<std::vector<StylePackExample>> read_style_pack_examples_from_value(const Value& value) {
    return read_examples(value);
}

Result<std::vector<StylePack>> read_style_pack_list(std::string_view text) {
    return store_json::read_list(text, read_style_pack);
}

}  // namespace qm::stylepacks
