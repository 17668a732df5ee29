#pragma once
// Trims and case folding the way the rest of the program expects them.
#include <string>
#include <string_view>
#include <vector>

namespace qm::text {

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);
// Trims Unicode White_Space from both ends (or one end).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Trims ASCII whitespace (space, \t, \n, \f, \r) only.
std::string_view trim_ascii(std::string_view s);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);

// Splits on a separator character; keeps empty pieces.
std::vector<std::string_view> split(std::string_view s, char separator);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace qm::text
