#include "json/error.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/utf.hpp"

namespace qm::json {

std::string Error::text() const {
    if (line_ == 0) return message_;
    return fmt::format("{} at line {} column {}", message_, line_, column_);
}

namespace {

// Characters that the debug-quoted form writes as \u{..}: controls, format characters and combining marks that
// would otherwise change how the quoted text looks.
bool needs_debug_escape(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    if (c == 0xad) return true;                                          // soft hyphen
    if (c >= 0x300 && c <= 0x36f) return true;                           // combining diacritics
    if (c >= 0x200b && c <= 0x200f) return true;                         // zero-width and direction marks
    if (c >= 0x2028 && c <= 0x202e) return true;                         // separators, embeddings
    if (c >= 0x2060 && c <= 0x2064) return true;
    if (c >= 0xfe00 && c <= 0xfe0f) return true;                         // variation selectors
    if (c == 0xfeff) return true;
    if (c >= 0x1f3fb && c <= 0x1f3ff) return true;                       // skin-tone modifiers
    if (c >= 0xe0000 && c <= 0xe0fff) return true;                       // tags, variation selectors supplement
    if (c >= 0xd800 && c <= 0xdfff) return true;
    return false;
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = utf::decode_at(text, pos);
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case 0: out += "\\0"; break;
            default:
                if (needs_debug_escape(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else utf::append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

std::string display_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) return out + "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = std::stoi(std::string(sci.substr(e + 1)));
    // value = 0.d1d2d3... * 10^(exp+1)
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string Unexpected::describe() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return fmt::format("boolean `{}`", boolean ? "true" : "false");
        case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
        case Kind::Signed: return fmt::format("integer `{}`", signed_value);
        case Kind::Float: return fmt::format("floating point `{}`", display_float(float_value));
        case Kind::Str: return "string " + debug_quote(text);
        case Kind::Seq: return "sequence";
        case Kind::Map: return "map";
        case Kind::Other: return text;
    }
    return text;
}

namespace msg {

std::string invalid_type(const Unexpected& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found.describe(), expected);
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
    std::string what = found.kind == Unexpected::Kind::Null ? std::string("unit value") : found.describe();
    return fmt::format("invalid value: {}, expected {}", what, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
    return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
    if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
    return fmt::format("unknown field `{}`, expected {}", field, one_of(expected));
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

}  // namespace msg
}  // namespace qm::json
