#pragma once
// The four style packs that ship with the program, one per polish mode.
#include <string>

#include "persistence/style_packs/style_pack.hpp"

namespace qm::stylepacks {

// "builtin.raw", "builtin.light", "builtin.structured", "builtin.formal".
std::string builtin_pack_id(PolishMode mode);
// The built-in id's mode, or none for any other id.
std::optional<PolishMode> builtin_pack_mode(std::string_view id);
// A fresh record of the shipped definition of the mode; its prompt is the mode's default style system prompt.
StylePack builtin_style_pack(PolishMode mode);

}  // namespace qm::stylepacks
