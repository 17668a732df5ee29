#pragma once
// The two text checks the verifier needs of a signature file, kept here so tallyseal stands alone.
#include <string_view>

namespace qm::sigverify {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequences.
bool is_valid_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property (line ends included) from both ends of valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace qm::sigverify
