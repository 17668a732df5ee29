#pragma once
// Full Unicode default lower-casing of UTF-8 text (not ASCII-only): every character takes its lower-case
// mapping, U+0130 becomes "i̇" (two characters), and a capital sigma at the end of a word becomes final sigma.
#include <string>
#include <string_view>

namespace qm::vocab {

std::string unicode_lower(std::string_view text);

}  // namespace qm::vocab
