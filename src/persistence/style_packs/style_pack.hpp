#pragma once
// The style-pack record: a named system prompt for the polish step with its polish mode, sample pairs and
// descriptive metadata, and the JSON forms it is written in (compact for the pages, pretty in style-packs.json)
// and read from (file text, or a value the pages sent).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "persistence/preferences/enums.hpp"

namespace qm::stylepacks {

using prefs::PolishMode;

enum class StylePackKind : std::uint8_t { Builtin, Imported };

struct StylePackExample {
    std::optional<std::string> title;
    std::string input;
    std::string output;
    bool operator==(const StylePackExample&) const = default;
};

// Member initialisers are the values of a key missing on read.
struct StylePack {
    std::string id;
    std::string name;
    std::string description;
    std::optional<std::string> author;
    std::string version = "1.0.0";
    StylePackKind kind = StylePackKind::Imported;
    PolishMode base_mode = PolishMode::Light;
    std::string prompt;
    std::vector<StylePackExample> examples;
    std::vector<std::string> tags;
    std::optional<std::string> icon_path;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    bool enabled = true;
    bool active = false;
    std::optional<std::string> recommended_model;
    std::optional<std::string> compatible_app_version;
    std::optional<std::string> origin_pack_id;
    std::optional<std::string> origin_author_login;

    bool operator==(const StylePack&) const = default;
};

std::string_view style_pack_kind_text(StylePackKind kind);   // "builtin" / "imported"
std::string_view style_pack_kind_label(StylePackKind kind);  // "Builtin" / "Imported" (log lines)

// One field table reads and writes the record: all 19 keys in record order, absent optional texts as null.
// Compact form of one record / of a list ("[" records "," ... "]"); "null" when a text is not valid UTF-8.
std::string serialize_style_pack(const StylePack& pack);
std::string serialize_style_packs(const std::vector<StylePack>& packs);
// Pretty (two-space) form of a list, as "style-packs.json" holds it.
Result<std::string> encode_style_pack_list(const std::vector<StylePack>& packs);
// Pretty (two-space) form of an examples list.
Result<std::string> write_style_pack_examples_pretty(const std::vector<StylePackExample>& examples);

// Reads one record (object or array form) from a reader positioned before it; errors of a text reader carry the
// line and column, a repeated key is "duplicate field".
Result<StylePack> read_style_pack(json::Reader& reader);
// Reads one record from a command argument. Differs only in the wording for a kind or baseMode that is not a
// string ("expected string or map").
Result<StylePack> read_style_pack_from_value(const nlohmann::ordered_json& value);
// Parses file text holding one JSON array of examples / of records; errors carry the line and column.
Result<std::vector<StylePackExample>> read_style_pack_examples(std::string_view text);
Result<std::vector<StylePack>> read_style_pack_list(std::string_view text);

}  // namespace qm::stylepacks

namespace qm::json {
template <>
struct EnumNames<stylepacks::StylePackKind> {
    static constexpr auto names = std::to_array<std::string_view>({"builtin", "imported"});
};
}  // namespace qm::json
