#include "persistence/style_packs/style_pack.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/record_fields.hpp"

namespace qm::store_json {

// Every member of both records may be left out: a missing key keeps the record's preset value.
template <>
struct RecordFields<stylepacks::StylePackExample> {
    static constexpr std::string_view name = "StylePackExample";
    template <class Record, class Visit>
    static void each(Record& e, Visit&& field) {
        field(Field("title").or_default(), e.title);
        field(Field("input").or_default(), e.input);
        field(Field("output").or_default(), e.output);
    }
};

// The nineteen members in record order; absent optional texts are written as null.
template <>
struct RecordFields<stylepacks::StylePack> {
    static constexpr std::string_view name = "StylePack";
    template <class Record, class Visit>
    static void each(Record& p, Visit&& field) {
        field(Field("id").or_default(), p.id);
        field(Field("name").or_default(), p.name);
        field(Field("description").or_default(), p.description);
        field(Field("author").or_default(), p.author);
        field(Field("version").or_default(), p.version);
        field(Field("kind").or_default(), p.kind);
        field(Field("baseMode").or_default(), p.base_mode);
        field(Field("prompt").or_default(), p.prompt);
        field(Field("examples").or_default(), p.examples);
        field(Field("tags").or_default(), p.tags);
        field(Field("iconPath").or_default(), p.icon_path);
        field(Field("createdAt").or_default(), p.created_at);
        field(Field("updatedAt").or_default(), p.updated_at);
        field(Field("enabled").or_default(), p.enabled);
        field(Field("active").or_default(), p.active);
        field(Field("recommendedModel").or_default(), p.recommended_model);
        field(Field("compatibleAppVersion").or_default(), p.compatible_app_version);
        field(Field("originPackId").or_default(), p.origin_pack_id);
        field(Field("originAuthorLogin").or_default(), p.origin_author_login);
    }
};

}  // namespace qm::store_json

namespace qm::stylepacks {

std::string_view style_pack_kind_text(StylePackKind kind) { return json::enum_name(kind); }
std::string_view style_pack_kind_label(StylePackKind kind) {
    return kind == StylePackKind::Builtin ? "Builtin" : "Imported";
}

std::string serialize_style_pack(const StylePack& pack) { return store_json::compact_or_null(pack); }

std::string serialize_style_packs(const std::vector<StylePack>& packs) {
    std::string out = "[";
    for (std::size_t i = 0; i < packs.size(); ++i) {
        if (i) out += ',';
        out += serialize_style_pack(packs[i]);
    }
    return out + "]";
}

Result<std::string> encode_style_pack_list(const std::vector<StylePack>& packs) {
    return store_json::encode_list(packs);
}

Result<std::string> write_style_pack_examples_pretty(const std::vector<StylePackExample>& examples) {
    return store_json::encode_list(examples);
}

Result<StylePack> read_style_pack(json::Reader& reader) {
    auto pack = store_json::read_record<StylePack>(reader);
    if (!pack) return fail(pack.error().to_error());
    return std::move(*pack);
}
Result<StylePack> read_style_pack_from_value(const nlohmann::ordered_json& value) {
    auto pack = json::read_value(nlohmann::json(value), store_json::read_record<StylePack>);
    if (!pack) return fail(pack.error().to_error());
    return std::move(*pack);
}
Result<std::vector<StylePackExample>> read_style_pack_examples(std::string_view text) {
    return store_json::read_record_list(text, store_json::read_record<StylePackExample>);
}

Result<std::vector<StylePack>> read_style_pack_list(std::string_view text) {
    return store_json::read_record_list(text, store_json::read_record<StylePack>);
}

}  // namespace qm::stylepacks
