#include "persistence/style_packs/style_pack.hpp"

#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/polish_mode_text.hpp"
#include "json/reader.hpp"

namespace qm::stylepacks {
using store_json::optional_value;
using store_json::Value;

namespace {

json::Result<StylePackExample> read_example(json::Reader& r) {
    StylePackExample example;
    json::StructReader record("StylePackExample");
    record.field("title", example.title).field("input", example.input).field("output", example.output).all_or_default();
    if (auto ok = record.read(r); !ok) return json::fail(std::move(ok.error()));
    return example;
}

json::Result<std::vector<StylePackExample>> read_examples(json::Reader& r) { return json::read_vector(r, read_example); }

// Every member is optional: a missing key keeps the record's default.
json::Result<StylePack> read_pack(json::Reader& r) {
    StylePack pack;
    json::StructReader record("StylePack");
    record.field("id", pack.id)
        .field("name", pack.name)
        .field("description", pack.description)
        .field("author", pack.author)
        .field("version", pack.version)
        .field("kind", pack.kind)
        .field("baseMode", pack.base_mode)
        .field("prompt", pack.prompt)
        .field("examples", pack.examples, read_examples)
        .field("tags", pack.tags)
        .field("iconPath", pack.icon_path)
        .field("createdAt", pack.created_at)
        .field("updatedAt", pack.updated_at)
        .field("enabled", pack.enabled)
        .field("active", pack.active)
        .field("recommendedModel", pack.recommended_model)
        .field("compatibleAppVersion", pack.compatible_app_version)
        .field("originPackId", pack.origin_pack_id)
        .field("originAuthorLogin", pack.origin_author_login)
        .all_or_default();
    if (auto ok = record.read(r); !ok) return json::fail(std::move(ok.error()));
    return pack;
}

}  // namespace

std::string_view style_pack_kind_text(StylePackKind kind) { return json::enum_name(kind); }
std::string_view style_pack_kind_label(StylePackKind kind) {
    return kind == StylePackKind::Builtin ? "Builtin" : "Imported";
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

Result<StylePack> read_style_pack(json::Reader& reader) {
    auto pack = read_pack(reader);
    if (!pack) return fail(pack.error().to_error());
    return std::move(*pack);
}
Result<StylePack> read_style_pack_from_value(const Value& value) {
    auto pack = json::read_value(nlohmann::json(value), read_pack);
    if (!pack) return fail(pack.error().to_error());
    return std::move(*pack);
}
Result<std::vector<StylePackExample>> read_style_pack_examples(std::string_view text) {
    return store_json::read_record_list(text, read_example);
}

Result<std::vector<StylePack>> read_style_pack_list(std::string_view text) {
    return store_json::read_record_list(text, read_pack);
}

}  // namespace qm::stylepacks
