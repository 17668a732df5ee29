#pragma once
// UTF-8 / UTF-16 conversion and counting. Malformed input becomes U+FFFD, one per maximal bad subpart.
#include <cstddef>
#include <string>
#include <string_view>

namespace qm::utf {

bool is_valid_utf8(std::string_view text);
// Replaces every malformed sequence by U+FFFD.
std::string sanitize_utf8(std::string_view text);

std::u16string utf8_to_utf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
bool is_valid_utf16(std::u16string_view text);

// Counts in Unicode scalar values and in UTF-16 code units (of the sanitized text).
std::size_t count_scalars(std::string_view text);
std::size_t count_utf16_units(std::string_view text);

// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);
// The first max_chars scalar values.
std::string_view truncate_scalars(std::string_view text, std::size_t max_chars);
// The longest prefix whose UTF-16 length is at most max_units (a character is never split).
std::string_view truncate_utf16_units(std::string_view text, std::size_t max_units);

// Decodes one scalar at text[pos]; advances pos. Malformed input yields U+FFFD and advances past the bad subpart.
char32_t decode_at(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

}  // namespace qm::utf
