#include "commands/style_args.hpp"

#include <span>

#include "core/error.hpp"
#include "json/reader.hpp"

namespace qm::commands {

TextResult<prefs::PolishMode> decode_polish_mode(const nlohmann::json& value) {
    json::ValueReader reader(value);
    const auto& names = prefs::EnumNames<prefs::PolishMode>::names;
    auto index = reader.read_variant(std::span<const std::string_view>(names.data(), names.size()));
    if (!index) return std::unexpected(index.error().message());
    return static_cast<prefs::PolishMode>(*index);
}

TextResult<stylepacks::StylePack> decode_style_pack(const nlohmann::json& value) {
    auto pack = stylepacks::read_style_pack_from_value(nlohmann::ordered_json(value));
    if (!pack) return std::unexpected(pack.error().message());
    return std::move(*pack);
}

}  // namespace qm::commands
