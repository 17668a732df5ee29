// The JSON text reader: one pass over the bytes, errors positioned by line and byte column.
//
// Position rules: an error about a byte that was consumed reports the position after it ("error_here"); an error
// about the next byte, not yet consumed, reports the position that includes it ("error_at_peek").
#include <charconv>
#include <cmath>
#include <limits>

#include "core/utf.hpp"
#include "json/reader.hpp"
#include "json/string_scan.hpp"

namespace qm::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Positions and errors

TextReader::Pos TextReader::position_of(std::size_t index) const {
    Pos p{1, 0};
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

Error TextReader::error_here(std::string message) const {
    auto p = position_of(index_);
    return Error(std::move(message), p.line, p.column);
}

Error TextReader::error_at_peek(std::string message) const {
    auto p = position_of(std::min(text_.size(), index_ + 1));
    return Error(std::move(message), p.line, p.column);
}

Error TextReader::locate(Error error) const {
    if (error.has_position()) return error;
    return error_here(error.message());
}

std::optional<unsigned char> TextReader::peek() const {
    if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
    return std::nullopt;
}

std::optional<char> TextReader::peek_non_ws() {
    while (index_ < text_.size() && is_ws(static_cast<unsigned char>(text_[index_]))) ++index_;
    if (index_ < text_.size()) return text_[index_];
    return std::nullopt;
}

Status TextReader::end() {
    if (peek_non_ws()) return fail(error_at_peek(std::string(kTrailingCharacters)));
    return {};
}

Status TextReader::enter() {
    if (--remaining_depth_ == 0) return fail(error_at_peek(std::string(kRecursionLimit)));
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Literals and numbers

Status TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) return fail(error_here(std::string(kEofValue)));
        char c = text_[index_++];
        if (c != expected) return fail(error_here(std::string(kExpectedIdent)));
    }
    return {};
}

Result<Number> TextReader::parse_integer(bool positive, bool single_precision) {
    // The sign, if any, has been consumed.
    std::size_t start = index_;
    if (index_ >= text_.size()) return fail(error_here(std::string(kEofValue)));
    unsigned char first = static_cast<unsigned char>(text_[index_++]);
    if (first == '0') {
        if (auto p = peek(); p && is_digit(*p)) return fail(error_at_peek(std::string(kInvalidNumber)));
    } else if (first >= '1' && first <= '9') {
        while (auto p = peek()) {
            if (!is_digit(*p)) break;
            ++index_;
        }
    } else {
        return fail(error_here(std::string(kInvalidNumber)));
    }
    return parse_number_tail(positive, start, single_precision);
}

Result<Number> TextReader::parse_number_tail(bool positive, std::size_t start, bool single_precision) {
    // text_[start, index_) holds the integer digits.
    std::size_t int_end = index_;
    bool is_float = false;
    bool zero_significand = true;
    for (std::size_t i = start; i < int_end; ++i)
        if (text_[i] != '0') zero_significand = false;

    auto p = peek();
    if (p && *p == '.') {
        is_float = true;
        ++index_;
        bool any = false;
        while (auto d = peek()) {
            if (!is_digit(*d)) break;
            if (*d != '0') zero_significand = false;
            ++index_;
            any = true;
        }
        if (!any) {
            if (peek()) return fail(error_at_peek(std::string(kInvalidNumber)));
            return fail(error_at_peek(std::string(kEofValue)));
        }
        p = peek();
    }
    if (p && (*p == 'e' || *p == 'E')) {
        is_float = true;
        ++index_;
        bool positive_exp = true;
        if (auto s = peek(); s && (*s == '+' || *s == '-')) {
            positive_exp = *s == '+';
            ++index_;
        }
        if (index_ >= text_.size()) return fail(error_here(std::string(kEofValue)));
        unsigned char c = static_cast<unsigned char>(text_[index_++]);
        if (!is_digit(c)) return fail(error_here(std::string(kInvalidNumber)));
        std::int64_t exp = c - '0';
        bool overflowed = false;
        while (auto d = peek()) {
            if (!is_digit(*d)) break;
            ++index_;
            if (!overflowed) {
                exp = exp * 10 + (*d - '0');
                if (exp > std::numeric_limits<std::int32_t>::max()) {
                    overflowed = true;
                    // An exponent beyond 32 bits: infinity is refused, zero is the result otherwise.
                    if (!zero_significand && positive_exp) return fail(error_here(std::string(kNumberOutOfRange)));
                }
            }
        }
        if (overflowed) {
            Number n;
            n.kind = Number::Kind::Float;
            n.f = positive ? 0.0 : -0.0;
            return n;
        }
    }

    std::string_view digits = text_.substr(start, index_ - start);
    if (!is_float) {
        // An integer: it fits u64, or it is read as a float.
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) {
            Number n;
            if (positive) {
                n.kind = Number::Kind::Unsigned;
                n.u = value;
            } else {
                auto neg = static_cast<std::int64_t>(0ULL - value);
                if (neg > 0) {
                    n.kind = Number::Kind::Float;
                    n.f = -static_cast<double>(value);
                } else {
                    n.kind = Number::Kind::Signed;
                    n.i = neg;
                }
            }
            return n;
        }
    }
    double f = 0;
    bool out_of_range = false;
    if (single_precision) {
        float ff = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ff);
        if (ec == std::errc::result_out_of_range) out_of_range = true;
        f = ff;
    } else {
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
        if (ec == std::errc::result_out_of_range) out_of_range = true;
    }
    if (out_of_range) {
        // Too large (infinite) or too small (zero): tell them apart by the decimal magnitude.
        long magnitude = 0;
        std::size_t epos = digits.find_first_of("eE");
        std::string_view mant = digits.substr(0, epos);
        long exp10 = 0;
        if (epos != std::string_view::npos) {
            std::string_view e = digits.substr(epos + 1);
            bool neg = !e.empty() && e[0] == '-';
            if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
            for (char c : e) exp10 = std::min(exp10 * 10 + (c - '0'), 100000L);
            if (neg) exp10 = -exp10;
        }
        std::size_t dot = mant.find('.');
        std::size_t int_len = dot == std::string_view::npos ? mant.size() : dot;
        std::size_t first_nz = mant.find_first_not_of("0.");
        if (first_nz == std::string_view::npos) {
            f = 0;
        } else {
            magnitude = first_nz < int_len ? static_cast<long>(int_len - first_nz)
                                           : -static_cast<long>(first_nz - int_len - 1);
            magnitude += exp10;
            if (magnitude > 0) return fail(error_here(std::string(kNumberOutOfRange)));
            f = 0;
        }
    }
    if (std::isinf(f)) return fail(error_here(std::string(kNumberOutOfRange)));
    Number n;
    n.kind = Number::Kind::Float;
    n.f = positive ? f : -f;
    return n;
}

Status TextReader::ignore_integer() {
    unsigned char c = index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0;
    if (index_ < text_.size()) ++index_;
    if (c == '0') {
        if (auto p = peek(); p && is_digit(*p)) return fail(error_at_peek(std::string(kInvalidNumber)));
    } else if (c >= '1' && c <= '9') {
        while (auto p = peek()) {
            if (!is_digit(*p)) break;
            ++index_;
        }
    } else {
        return fail(error_here(std::string(kInvalidNumber)));
    }
    auto p = peek();
    if (p && *p == '.') {
        ++index_;
        bool any = false;
        while (auto d = peek()) {
            if (!is_digit(*d)) break;
            ++index_;
            any = true;
        }
        if (!any) return fail(error_at_peek(std::string(kInvalidNumber)));
        p = peek();
    }
    if (p && (*p == 'e' || *p == 'E')) {
        ++index_;
        if (auto s = peek(); s && (*s == '+' || *s == '-')) ++index_;
        unsigned char d = index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0;
        if (index_ < text_.size()) ++index_;
        if (!is_digit(d)) return fail(error_here(std::string(kInvalidNumber)));
        while (auto q = peek()) {
            if (!is_digit(*q)) break;
            ++index_;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Strings

Result<std::uint16_t> TextReader::decode_hex_escape() {
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return fail(error_here(std::string(kEofString)));
    }
    int value = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(static_cast<unsigned char>(text_[index_ + i]));
        if (h < 0) ok = false;
        value = value * 16 + (h < 0 ? 0 : h);
    }
    index_ += 4;
    if (!ok) return fail(error_here(std::string(kInvalidEscape)));
    return static_cast<std::uint16_t>(value);
}

Status TextReader::parse_escape(std::string& out) {
    if (index_ >= text_.size()) return fail(error_here(std::string(kEofString)));
    char c = text_[index_++];
    switch (c) {
        case '"': out += '"'; return {};
        case '\\': out += '\\'; return {};
        case '/': out += '/'; return {};
        case 'b': out += '\b'; return {};
        case 'f': out += '\f'; return {};
        case 'n': out += '\n'; return {};
        case 'r': out += '\r'; return {};
        case 't': out += '\t'; return {};
        case 'u': break;
        default: return fail(error_here(std::string(kInvalidEscape)));
    }
    auto n = decode_hex_escape();
    if (!n) return fail(n.error());
    std::uint32_t cp = *n;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here(std::string(kLoneSurrogate)));
    if (cp < 0xD800 || cp > 0xDBFF) {
        utf::append_utf8(out, cp);
        return {};
    }
    // A leading surrogate: a trailing one must follow as another \u escape.
    if (index_ >= text_.size()) return fail(error_here(std::string(kEofString)));
    if (text_[index_] != '\\') {
        ++index_;
        return fail(error_here(std::string(kUnexpectedEndOfHex)));
    }
    ++index_;
    if (index_ >= text_.size()) return fail(error_here(std::string(kEofString)));
    if (text_[index_] != 'u') {
        ++index_;
        return fail(error_here(std::string(kUnexpectedEndOfHex)));
    }
    ++index_;
    auto n2 = decode_hex_escape();
    if (!n2) return fail(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(error_here(std::string(kLoneSurrogate)));
    std::uint32_t full = (((cp - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000u;
    utf::append_utf8(out, full);
    return {};
}

Status TextReader::parse_str(std::string& out) {
    // The opening quote has been consumed.
    std::size_t start = index_;
    for (;;) {
        index_ = plain_string_run_end(text_, index_);
        if (index_ >= text_.size()) return fail(error_here(std::string(kEofString)));
        unsigned char c = static_cast<unsigned char>(text_[index_]);
        if (c == '"') {
            out.append(text_.substr(start, index_ - start));
            ++index_;
            if (!utf::is_valid_utf8(out)) return fail(error_here(std::string(kInvalidUnicode)));
            return {};
        }
        if (c == '\\') {
            out.append(text_.substr(start, index_ - start));
            ++index_;
            auto st = parse_escape(out);
            if (!st) return st;
            start = index_;
            continue;
        }
        ++index_;
        return fail(error_here(std::string(kControlChar)));
    }
}

Status TextReader::ignore_str() {
    for (;;) {
        index_ = plain_string_run_end(text_, index_);
        if (index_ >= text_.size()) return fail(error_here(std::string(kEofString)));
        unsigned char c = static_cast<unsigned char>(text_[index_]);
        if (c == '"') {
            ++index_;
            return {};
        }
        if (c == '\\') {
            ++index_;
            if (index_ >= text_.size()) return fail(error_here(std::string(kEofString)));
            char e = text_[index_++];
            switch (e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u': {
                    auto n = decode_hex_escape();
                    if (!n) return fail(n.error());
                    break;
                }
                default: return fail(error_here(std::string(kInvalidEscape)));
            }
            continue;
        }
        return fail(error_here(std::string(kControlChar)));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Wrong-type reports

Error TextReader::invalid_type_at_peek(std::string_view expected) {
    unsigned char c = index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0;
    Unexpected found;
    switch (c) {
        case 'n': {
            ++index_;
            if (auto st = parse_ident("ull"); !st) return st.error();
            found = Unexpected::null();
            break;
        }
        case 't': {
            ++index_;
            if (auto st = parse_ident("rue"); !st) return st.error();
            found = Unexpected::of_bool(true);
            break;
        }
        case 'f': {
            ++index_;
            if (auto st = parse_ident("alse"); !st) return st.error();
            found = Unexpected::of_bool(false);
            break;
        }
        case '-': {
            ++index_;
            auto n = parse_integer(false, false);
            if (!n) return n.error();
            found = n->unexpected();
            break;
        }
        case '"': {
            ++index_;
            std::string s;
            if (auto st = parse_str(s); !st) return st.error();
            found = Unexpected::of_str(std::move(s));
            break;
        }
        case '[': found = Unexpected::seq(); break;
        case '{': found = Unexpected::map(); break;
        default:
            if (is_digit(c)) {
                auto n = parse_integer(true, false);
                if (!n) return n.error();
                found = n->unexpected();
                break;
            }
            return error_at_peek(std::string(kExpectedValue));
    }
    return error_here(msg::invalid_type(found, expected));
}

// ---------------------------------------------------------------------------------------------------------------
// Reader interface

Result<bool> TextReader::read_bool() {
    auto c = peek_non_ws();
    if (!c) return fail(error_at_peek(std::string(kEofValue)));
    if (*c == 't') {
        ++index_;
        if (auto st = parse_ident("rue"); !st) return fail(st.error());
        return true;
    }
    if (*c == 'f') {
        ++index_;
        if (auto st = parse_ident("alse"); !st) return fail(st.error());
        return false;
    }
    return fail(invalid_type_at_peek("a boolean"));
}

Result<std::string> TextReader::read_string(std::string_view expected) {
    auto c = peek_non_ws();
    if (!c) return fail(error_at_peek(std::string(kEofValue)));
    if (*c == '"') {
        ++index_;
        std::string out;
        if (auto st = parse_str(out); !st) return fail(st.error());
        return out;
    }
    return fail(invalid_type_at_peek(expected));
}

Result<Number> TextReader::read_number(std::string_view expected, bool single_precision) {
    auto c = peek_non_ws();
    if (!c) return fail(error_at_peek(std::string(kEofValue)));
    if (*c == '-') {
        ++index_;
        return parse_integer(false, single_precision);
    }
    if (is_digit(static_cast<unsigned char>(*c))) return parse_integer(true, single_precision);
    return fail(invalid_type_at_peek(expected));
}

Result<bool> TextReader::read_null() {
    auto c = peek_non_ws();
    if (c && *c == 'n') {
        ++index_;
        if (auto st = parse_ident("ull"); !st) return fail(st.error());
        return true;
    }
    return false;
}

Status TextReader::skip_value() {
    std::vector<char> stack;
    std::optional<char> enclosing;
    for (;;) {
        auto peeked = peek_non_ws();
        if (!peeked) return fail(error_at_peek(std::string(kEofValue)));
        std::optional<char> frame;
        unsigned char c = static_cast<unsigned char>(*peeked);
        switch (c) {
            case 'n':
                ++index_;
                if (auto st = parse_ident("ull"); !st) return st;
                break;
            case 't':
                ++index_;
                if (auto st = parse_ident("rue"); !st) return st;
                break;
            case 'f':
                ++index_;
                if (auto st = parse_ident("alse"); !st) return st;
                break;
            case '-':
                ++index_;
                if (auto st = ignore_integer(); !st) return st;
                break;
            case '"':
                ++index_;
                if (auto st = ignore_str(); !st) return st;
                break;
            case '[':
            case '{':
                if (enclosing) stack.push_back(*enclosing);
                enclosing.reset();
                ++index_;
                frame = static_cast<char>(c);
                break;
            default:
                if (is_digit(c)) {
                    if (auto st = ignore_integer(); !st) return st;
                    break;
                }
                return fail(error_at_peek(std::string(kExpectedValue)));
        }

        bool accept_comma;
        char open;
        if (frame) {
            accept_comma = false;
            open = *frame;
        } else if (enclosing) {
            accept_comma = true;
            open = *enclosing;
            enclosing.reset();
        } else if (!stack.empty()) {
            accept_comma = true;
            open = stack.back();
            stack.pop_back();
        } else {
            return {};
        }

        for (;;) {
            auto n = peek_non_ws();
            if (!n) return fail(error_at_peek(std::string(open == '[' ? kEofList : kEofObject)));
            if (*n == ',' && accept_comma) {
                ++index_;
                break;
            }
            bool closes = (*n == ']' && open == '[') || (*n == '}' && open == '{');
            if (!closes) {
                if (accept_comma)
                    return fail(error_at_peek(
                        std::string(open == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd)));
                break;
            }
            ++index_;
            if (stack.empty()) return {};
            open = stack.back();
            stack.pop_back();
            accept_comma = true;
        }

        if (open == '{') {
            auto q = peek_non_ws();
            if (!q) return fail(error_at_peek(std::string(kEofObject)));
            if (*q != '"') return fail(error_at_peek(std::string(kKeyMustBeString)));
            ++index_;
            if (auto st = ignore_str(); !st) return st;
            auto colon = peek_non_ws();
            if (!colon) return fail(error_at_peek(std::string(kEofObject)));
            if (*colon != ':') return fail(error_at_peek(std::string(kExpectedColon)));
            ++index_;
        }
        enclosing = open;
    }
}

template <class J>
Result<J> TextReader::parse_any_impl() {
    auto c = peek_non_ws();
    if (!c) return fail(error_at_peek(std::string(kEofValue)));
    switch (*c) {
        case 'n':
            ++index_;
            if (auto st = parse_ident("ull"); !st) return fail(st.error());
            return J(nullptr);
        case 't':
            ++index_;
            if (auto st = parse_ident("rue"); !st) return fail(st.error());
            return J(true);
        case 'f':
            ++index_;
            if (auto st = parse_ident("alse"); !st) return fail(st.error());
            return J(false);
        case '"': {
            ++index_;
            std::string s;
            if (auto st = parse_str(s); !st) return fail(st.error());
            return J(std::move(s));
        }
        case '[': {
            if (auto st = begin_seq(); !st) return fail(st.error());
            J arr = J::array();
            Status inner = [&]() -> Status {
                for (;;) {
                    auto more = next_element();
                    if (!more) return fail(more.error());
                    if (!*more) return {};
                    auto v = parse_any_impl<J>();
                    if (!v) return fail(v.error());
                    arr.push_back(std::move(*v));
                }
            }();
            auto end = end_seq();
            if (!inner) return fail(inner.error());
            if (!end) return fail(end.error());
            return arr;
        }
        case '{': {
            if (auto st = begin_map(); !st) return fail(st.error());
            J obj = J::object();
            Status inner = [&]() -> Status {
                for (;;) {
                    auto key = next_key();
                    if (!key) return fail(key.error());
                    if (!*key) return {};
                    if (auto st = begin_value(); !st) return st;
                    auto v = parse_any_impl<J>();
                    if (!v) return fail(v.error());
                    obj[std::move(**key)] = std::move(*v);
                }
            }();
            auto end = end_map();
            if (!inner) return fail(inner.error());
            if (!end) return fail(end.error());
            return obj;
        }
        default: break;
    }
    Result<Number> n = fail(Error());
    if (*c == '-') {
        ++index_;
        n = parse_integer(false, false);
    } else if (is_digit(static_cast<unsigned char>(*c))) {
        n = parse_integer(true, false);
    } else {
        return fail(error_at_peek(std::string(kExpectedValue)));
    }
    if (!n) return fail(n.error());
    switch (n->kind) {
        case Number::Kind::Unsigned: return J(n->u);
        case Number::Kind::Signed: return J(n->i);
        case Number::Kind::Float: return J(n->f);
    }
    return J();
}

Result<nlohmann::json> TextReader::read_any() { return parse_any_impl<nlohmann::json>(); }
Result<nlohmann::ordered_json> TextReader::read_any_ordered() { return parse_any_impl<nlohmann::ordered_json>(); }

Status TextReader::parse_colon() {
    auto c = peek_non_ws();
    if (!c) return fail(error_at_peek(std::string(kEofObject)));
    if (*c != ':') return fail(error_at_peek(std::string(kExpectedColon)));
    ++index_;
    return {};
}

Result<std::size_t> TextReader::read_variant(std::span<const std::string_view> names) {
    auto match = [&](const std::string& name) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return fail(error_here(msg::unknown_variant(name, names)));
    };
    auto c = peek_non_ws();
    if (!c) return fail(error_at_peek(std::string(kEofValue)));
    if (*c == '"') {
        auto name = read_string("variant identifier");
        if (!name) return fail(name.error());
        return match(*name);
    }
    if (*c != '{') return fail(error_at_peek(std::string(kExpectedValue)));
    if (auto st = enter(); !st) return fail(st.error());
    ++index_;
    auto name = read_string("variant identifier");
    if (!name) return fail(name.error());
    auto idx = match(*name);
    if (!idx) return idx;
    if (auto st = parse_colon(); !st) return fail(st.error());
    // The member's value must be null (a unit variant carries nothing).
    auto v = peek_non_ws();
    if (!v) return fail(error_at_peek(std::string(kEofValue)));
    if (*v == 'n') {
        ++index_;
        if (auto st = parse_ident("ull"); !st) return fail(st.error());
    } else {
        return fail(invalid_type_at_peek("unit"));
    }
    leave();
    auto close = peek_non_ws();
    if (!close) return fail(error_here(std::string(kEofObject)));
    if (*close != '}') return fail(error_here(std::string(kExpectedValue)));
    ++index_;
    return idx;
}

Status TextReader::begin_seq(std::string_view expected) {
    auto c = peek_non_ws();
    if (!c) return fail(error_at_peek(std::string(kEofValue)));
    if (*c != '[') return fail(invalid_type_at_peek(expected));
    if (auto st = enter(); !st) return st;
    ++index_;
    return {};
}

// Whether the next element or member is the first of its container: the last byte consumed before the white
// space at the reading position is the container's opening bracket.
bool TextReader::at_container_start(char open) const {
    std::size_t i = index_;
    while (i > 0 && is_ws(static_cast<unsigned char>(text_[i - 1]))) --i;
    return i > 0 && text_[i - 1] == open;
}

void TextReader::leave() {
    if (remaining_depth_ < 128) ++remaining_depth_;
}

Result<bool> TextReader::next_element() {
    bool first = at_container_start('[');
    auto c = peek_non_ws();
    if (!c) return fail(error_at_peek(std::string(kEofList)));
    if (*c == ']') return false;
    if (*c == ',' && !first) {
        ++index_;
        c = peek_non_ws();
    } else if (first) {
    } else {
        return fail(error_at_peek(std::string(kExpectedListCommaOrEnd)));
    }
    if (!c) return fail(error_at_peek(std::string(kEofValue)));
    if (*c == ']') return fail(error_at_peek(std::string(kTrailingComma)));
    return true;
}

Status TextReader::end_seq() {
    leave();
    auto c = peek_non_ws();
    if (!c) return fail(error_at_peek(std::string(kEofList)));
    if (*c == ']') {
        ++index_;
        return {};
    }
    if (*c == ',') {
        ++index_;
        auto n = peek_non_ws();
        if (n && *n == ']') return fail(error_at_peek(std::string(kTrailingComma)));
        return fail(error_at_peek(std::string(kTrailingCharacters)));
    }
    return fail(error_at_peek(std::string(kTrailingCharacters)));
}

Status TextReader::begin_map(std::string_view expected) {
    auto c = peek_non_ws();
    if (!c) return fail(error_at_peek(std::string(kEofValue)));
    if (*c != '{') return fail(invalid_type_at_peek(expected));
    if (auto st = enter(); !st) return st;
    ++index_;
    return {};
}

Result<std::optional<std::string>> TextReader::next_key() {
    bool first = at_container_start('{');
    auto c = peek_non_ws();
    if (!c) return fail(error_at_peek(std::string(kEofObject)));
    if (*c == '}') return std::optional<std::string>{};
    if (*c == ',' && !first) {
        ++index_;
        c = peek_non_ws();
    } else if (first) {
    } else {
        return fail(error_at_peek(std::string(kExpectedObjectCommaOrEnd)));
    }
    if (!c) return fail(error_at_peek(std::string(kEofValue)));
    if (*c == '}') return fail(error_at_peek(std::string(kTrailingComma)));
    if (*c != '"') return fail(error_at_peek(std::string(kKeyMustBeString)));
    ++index_;
    std::string key;
    if (auto st = parse_str(key); !st) return fail(st.error());
    return std::optional<std::string>(std::move(key));
}

Status TextReader::begin_value() { return parse_colon(); }

Status TextReader::end_map() {
    leave();
    auto c = peek_non_ws();
    if (!c) return fail(error_at_peek(std::string(kEofObject)));
    if (*c == '}') {
        ++index_;
        return {};
    }
    if (*c == ',') return fail(error_at_peek(std::string(kTrailingComma)));
    return fail(error_at_peek(std::string(kTrailingCharacters)));
}

Result<Form> TextReader::begin_struct(std::string_view expected) {
    auto c = peek_non_ws();
    if (!c) return fail(error_at_peek(std::string(kEofValue)));
    if (*c != '[' && *c != '{') return fail(invalid_type_at_peek(expected));
    if (auto st = enter(); !st) return fail(st.error());
    Form form = *c == '[' ? Form::Array : Form::Object;
    ++index_;
    return form;
}

// ---------------------------------------------------------------------------------------------------------------

Result<nlohmann::json> parse(std::string_view text) {
    TextReader r(text);
    auto v = r.read_any();
    if (!v) return v;
    if (auto end = r.end(); !end) return fail(end.error());
    return v;
}

Result<nlohmann::ordered_json> parse_ordered(std::string_view text) {
    TextReader r(text);
    auto v = r.read_any_ordered();
    if (!v) return v;
    if (auto end = r.end(); !end) return fail(end.error());
    return v;
}

}  // namespace qm::json
