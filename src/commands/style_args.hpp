#pragma once
// Decoders of the style arguments the pages send: a polish mode ("raw", "light", "structured", "formal") and a
// whole style pack. Each gives the value or the reason for the dispatcher's argument error.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "persistence/preferences/enums.hpp"
#include "persistence/style_packs/style_pack.hpp"

namespace qm::commands {

TextResult<prefs::PolishMode> decode_polish_mode(const nlohmann::json& value);
TextResult<stylepacks::StylePack> decode_style_pack(const nlohmann::json& value);

}  // namespace qm::commands
