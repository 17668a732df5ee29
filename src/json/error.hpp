#pragma once
// Errors of the JSON layer.
//
// A `json::Error` carries a message and, for errors met while reading JSON text, the line and column where the
// reader stood. Its `text()` is the display form used everywhere in the program and in the stored files' error
// reports: "<message> at line L column C", or the bare message when there is no position (errors of the value
// reader over an in-memory `nlohmann::json`, and of writers).
//
// Lines count from 1; the column is the number of bytes read on the current line when the error was raised (so
// an error on the very first byte of a line can have column 0 or 1, depending on whether that byte was consumed).
//
// The `msg::` builders produce the standard data-error texts ("invalid type: null, expected a boolean",
// "missing field `x`", "unknown variant `x`, expected `a` or `b`", ...). Record readers that need a custom failure
// build it with these and hand it to `Reader::locate()` (see reader.hpp) so that it gains the reader's position.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qm::json {

class Error {
public:
    Error() = default;
    // A data error without a position (yet).
    explicit Error(std::string message) : message_(std::move(message)) {}
    // An error at a position of the text; line 0 means "no position".
    Error(std::string message, std::size_t line, std::size_t column)
        : message_(std::move(message)), line_(line), column_(column) {}

    // The message alone, without the position.
    const std::string& message() const { return message_; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }
    bool has_position() const { return line_ != 0; }

    // "<message> at line L column C", or the message alone when there is no position.
    std::string text() const;

    // The same error as the program-wide error type (message = text()).
    qm::Error to_error() const { return qm::Error(text()); }

    bool operator==(const Error&) const = default;

private:
    std::string message_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// What a reader found where it expected something else; rendered as in "invalid type: <found>, expected ...".
struct Unexpected {
    enum class Kind { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, Other };
    Kind kind = Kind::Other;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string text;  // the string for Str, the description for Other

    static Unexpected null() { return make(Kind::Null); }
    static Unexpected of_bool(bool b) { Unexpected u = make(Kind::Bool); u.boolean = b; return u; }
    static Unexpected of_unsigned(std::uint64_t v) {
        Unexpected u = make(Kind::Unsigned);
        u.unsigned_value = v;
        return u;
    }
    static Unexpected of_signed(std::int64_t v) { Unexpected u = make(Kind::Signed); u.signed_value = v; return u; }
    static Unexpected of_float(double v) { Unexpected u = make(Kind::Float); u.float_value = v; return u; }
    static Unexpected of_str(std::string s) { Unexpected u = make(Kind::Str); u.text = std::move(s); return u; }
    static Unexpected seq() { return make(Kind::Seq); }
    static Unexpected map() { return make(Kind::Map); }
    static Unexpected other(std::string what) { Unexpected u = make(Kind::Other); u.text = std::move(what); return u; }
    static Unexpected make(Kind k) { Unexpected u; u.kind = k; return u; }

    // "null", "boolean `true`", "integer `5`", "floating point `8443.0`", "string \"a\"", "sequence", "map".
    std::string describe() const;
};

// Builders of the standard data-error messages (no position).
namespace msg {
// "invalid type: <found>, expected <expected>"
std::string invalid_type(const Unexpected& found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value(const Unexpected& found, std::string_view expected);
// "invalid length <n>, expected <expected>"
std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`" ("there are no variants" if empty)
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// "unknown field `x`, expected ..." (same list rules)
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
// "missing field `x`"
std::string missing_field(std::string_view field);
// "duplicate field `x`"
std::string duplicate_field(std::string_view field);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
}  // namespace msg

// Text forms used inside messages.
// A float as the program's error texts show it: plain decimal digits (never an exponent), the shortest that
// round-trip, with ".0" added when there is no decimal point ("8443.0", "0.1", "1e-7" -> "0.0000001").
std::string display_float(double value);
// A string in the debug-quoted form of error texts: in double quotes, with \" \\ \n \r \t \0 and \u{..} escapes
// for other control characters; other characters (Chinese text, emoji) unchanged.
std::string debug_quote(std::string_view text);

}  // namespace qm::json
