#pragma once
// Strict JSON readers with exact error texts and positions.
//
// One reading interface, `json::Reader`, with two implementations:
//   - `TextReader` reads JSON text (bytes) in one pass, without building a tree, and reports errors with the line
//     and column it had reached ("trailing comma at line 3 column 5");
//   - `ValueReader` reads an in-memory `nlohmann::json` (whose objects hold their members sorted by key) and reports
//     the same errors without a position.
// Record readers are written once against `Reader&` and serve both.
//
// ---------------------------------------------------------------------------------------------------------------
// Usage
//
//   enum class PolishMode { Raw, Light, Structured, Formal };
//   template <> struct qm::json::EnumNames<PolishMode> {
//       static constexpr std::array<std::string_view, 4> names{"raw", "light", "structured", "formal"};
//   };
//
//   struct ShortcutBinding { std::string primary; std::vector<std::string> modifiers; };
//
//   json::Result<ShortcutBinding> read_shortcut_binding(json::Reader& r) {
//       ShortcutBinding b;
//       auto ok = json::StructReader("ShortcutBinding")     // type errors say "expected struct ShortcutBinding"
//                     .field("primary", b.primary)          // plain member: required ("missing field `primary`")
//                     .field("modifiers", b.modifiers)
//                     .read(r);                             // a JSON object, or an array of the members in order
//       if (!ok) return json::fail(ok.error());
//       return b;
//   }
//
//   struct Prefs { bool launch = false; PolishMode mode = PolishMode::Raw; std::optional<std::string> pack;
//                  std::optional<ShortcutBinding> qa; std::uint16_t port = 8443; };
//
//   json::Result<Prefs> read_prefs(json::Reader& r) {
//       Prefs p;                                           // preset values are the defaults
//       p.qa = ShortcutBinding{";", {"ctrl", "shift"}};
//       auto ok = json::StructReader("Prefs")
//                     .field("launchAtLogin", p.launch).or_default()          // missing -> keeps false
//                     .field("defaultMode", p.mode).or_default()              // enum by its names
//                     .field("mode2", p.mode).alias("modeTwo").or_default()   // second accepted key
//                     .field("activeStylePackId", p.pack)       // optional<T>: null -> absent; missing -> absent
//                     .field("qaHotkey", p.qa, [](json::Reader& r) {          // custom reader of a nested record;
//                         return json::read_optional(r, read_shortcut_binding); // null -> absent
//                     }).or_default()                                          // missing -> keeps the preset
//                     .field("remoteInputPort", p.port).or_default()          // u16: -1 / 70000 / 8443.0 fail
//                     .read(r);
//       if (!ok) return json::fail(ok.error());
//       return p;
//   }
//
//   // Whole text (only white space may follow the value):
//   json::Result<Prefs> p = json::read_text(text, read_prefs);
//   // In-memory value:
//   json::Result<Prefs> q = json::read_value(value, read_prefs);
//   if (!p) log(p.error().text());   // e.g. "duplicate field `launchAtLogin` at line 3 column 17"
//
// Unknown keys are skipped (their values must still be well-formed JSON); a known key given twice (also under its
// alias) is "duplicate field `<main key>`", checked before the colon of the second occurrence is read.
// Types with a `Decode<T>` specialisation (bool, std::string, the integer widths, float/double, optional, vector,
// map<string, T>, enums with `EnumNames`, nlohmann::json) need no reader argument in `field()`.
// ---------------------------------------------------------------------------------------------------------------
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.hpp"

namespace qm::json {

// A number as read, before it is fitted to a type: a non-negative integer, a negative integer, or a float
// (a number written with a fraction or an exponent, or an integer beyond 64 bits).
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    Unexpected unexpected() const;
};

// Which JSON form a struct was given in.
enum class Form { Object, Array };

// The reading interface shared by the text reader and the value reader. Every read_* call consumes exactly one
// JSON value (the text reader skips white space before it) or fails; a failed reader must not be used further.
class Reader {
public:
    virtual ~Reader() = default;

    // ----- scalars -----
    // true / false only; anything else is "invalid type: <found>, expected a boolean".
    virtual Result<bool> read_bool() = 0;
    // A JSON string with its escapes resolved; anything else is "invalid type: <found>, expected <expected>".
    virtual Result<std::string> read_string(std::string_view expected = "a string") = 0;
    // Any JSON number; anything else is "invalid type: <found>, expected <expected>". With single_precision a
    // number with a fraction or exponent is rounded to the nearest float (as an f32 field reads it).
    virtual Result<Number> read_number(std::string_view expected, bool single_precision = false) = 0;
    // If the next value is null, consumes it and gives true; otherwise consumes nothing and gives false.
    virtual Result<bool> read_null() = 0;
    // Passes over one value of any kind and depth; text must still be well-formed.
    virtual Status skip_value() = 0;
    // Any value, as an in-memory value (objects sorted by key; a repeated key keeps its later value).
    virtual Result<nlohmann::json> read_any() = 0;

    // Integers and floats with the standard range errors: "invalid value: integer `300`, expected u8",
    // "invalid value: integer `-1`, expected u16", "invalid type: floating point `8443.0`, expected u16".
    Result<std::uint8_t> read_u8();
    Result<std::uint16_t> read_u16();
    Result<std::uint32_t> read_u32();
    Result<std::uint64_t> read_u64();
    Result<std::int32_t> read_i32();
    Result<std::int64_t> read_i64();
    Result<double> read_f64();
    Result<float> read_f32();

    // ----- enumerations -----
    // A unit variant by name: a string, or an object with one member "<name>": null. Gives the index of the name.
    // Text errors: "unknown variant `x`, expected one of `a`, `b`, `c`", "expected value" (for null, numbers, ...),
    // "invalid type: integer `1`, expected unit" (member not null). Value errors: "invalid type: null, expected
    // string or map", "invalid value: map, expected map with a single key", unknown variant, "... expected unit".
    virtual Result<std::size_t> read_variant(std::span<const std::string_view> names) = 0;

    // ----- containers (low level; prefer read_seq / read_map / StructReader) -----
    // '[' or "invalid type: <found>, expected <expected>".
    virtual Status begin_seq(std::string_view expected = "a sequence") = 0;
    // true when another element follows (the next read_* reads it); false at the end of the array (repeatable).
    virtual Result<bool> next_element() = 0;
    // The closing bracket. Text: "trailing comma", "trailing characters", "EOF while parsing a list";
    // value: elements left over are "invalid length N, expected fewer elements in array".
    virtual Status end_seq() = 0;
    // '{' or "invalid type: <found>, expected <expected>".
    virtual Status begin_map(std::string_view expected = "a map") = 0;
    // The next member's key, or nullopt at the closing brace. Text: "key must be a string", "trailing comma",
    // "expected `,` or `}`", "EOF while parsing an object".
    virtual Result<std::optional<std::string>> next_key() = 0;
    // Moves to the value of the member whose key was just read (text: the colon, "expected `:`").
    virtual Status begin_value() = 0;
    // The closing brace (value: left-over members are "invalid length N, expected fewer elements in map").
    virtual Status end_map() = 0;
    // '{' gives Form::Object, '[' gives Form::Array (struct given as the array of its members); anything else is
    // "invalid type: <found>, expected <expected>" (expected is e.g. "struct ShortcutBinding").
    virtual Result<Form> begin_struct(std::string_view expected) = 0;

    // Gives a data error the reader's current position (text reader), if it has none yet. Record readers pass
    // their own failures (built with msg::) through this.
    virtual Error locate(Error error) const = 0;

    // ----- helpers -----
    // Reads an array, calling each(Reader&) -> Status once per element.
    template <class F>
    Status read_seq(F&& each, std::string_view expected = "a sequence");
    // Reads an object, calling each(Reader&, std::string key) -> Status once per member, positioned on its value.
    template <class F>
    Status read_map(F&& each, std::string_view expected = "a map");
};

// ---------------------------------------------------------------------------------------------------------------
// Reader of JSON text. Grammar: strict JSON (RFC 8259); white space is space, tab, line feed, carriage return; no
// byte-order mark, no comments, no trailing commas, no NaN/Infinity. Strings must be valid UTF-8 ("invalid unicode
// code point"); control characters in strings are refused. Nesting deeper than 128 is "recursion limit exceeded".
class TextReader final : public Reader {
public:
    explicit TextReader(std::string_view text) : text_(text) {}

    Result<bool> read_bool() override;
    Result<std::string> read_string(std::string_view expected = "a string") override;
    Result<Number> read_number(std::string_view expected, bool single_precision = false) override;
    Result<bool> read_null() override;
    Status skip_value() override;
    Result<nlohmann::json> read_any() override;
    Result<nlohmann::ordered_json> read_any_ordered();
    Result<std::size_t> read_variant(std::span<const std::string_view> names) override;
    Status begin_seq(std::string_view expected = "a sequence") override;
    Result<bool> next_element() override;
    Status end_seq() override;
    Status begin_map(std::string_view expected = "a map") override;
    Result<std::optional<std::string>> next_key() override;
    Status begin_value() override;
    Status end_map() override;
    Result<Form> begin_struct(std::string_view expected) override;
    Error locate(Error error) const override;

    // After the top-level value: only white space may follow ("trailing characters at line L column C").
    Status end();

    // Skips white space and gives the next byte without consuming it (nullopt at the end of the text).
    std::optional<char> peek_non_ws();
    // Consumes the byte that peek_non_ws() gave. (To open an object or array after dispatching on its first byte,
    // prefer begin_map() / begin_seq(), which also count the nesting depth.)
    void eat() { ++index_; }
    // Builds a positioned error at the current position ("error") or at the next byte ("peek error").
    Error error_here(std::string message) const;
    Error error_at_peek(std::string message) const;

    std::size_t offset() const { return index_; }

private:
    struct Pos { std::size_t line, column; };
    Pos position_of(std::size_t index) const;
    std::optional<unsigned char> peek() const;
    Error invalid_type_at_peek(std::string_view expected);
    Status parse_ident(std::string_view rest);
    Result<Number> parse_integer(bool positive, bool single_precision);
    Result<Number> parse_number_tail(bool positive, std::size_t start, bool single_precision);
    Status parse_str(std::string& out);
    Status ignore_str();
    Status parse_escape(std::string& out);
    Result<std::uint16_t> decode_hex_escape();
    Status ignore_integer();
    Status parse_colon();
    Status enter();
    void leave();
    bool at_container_start(char open) const;
    template <class J>
    Result<J> parse_any_impl();

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = 128;
};

// ---------------------------------------------------------------------------------------------------------------
// Reader of an in-memory value. The value must outlive the reader. Errors carry no position.
class ValueReader final : public Reader {
public:
    explicit ValueReader(const nlohmann::json& value) : current_(&value) {}

    Result<bool> read_bool() override;
    Result<std::string> read_string(std::string_view expected = "a string") override;
    Result<Number> read_number(std::string_view expected, bool single_precision = false) override;
    Result<bool> read_null() override;
    Status skip_value() override;
    Result<nlohmann::json> read_any() override;
    Result<std::size_t> read_variant(std::span<const std::string_view> names) override;
    Status begin_seq(std::string_view expected = "a sequence") override;
    Result<bool> next_element() override;
    Status end_seq() override;
    Status begin_map(std::string_view expected = "a map") override;
    Result<std::optional<std::string>> next_key() override;
    Status begin_value() override;
    Status end_map() override;
    Result<Form> begin_struct(std::string_view expected) override;
    Error locate(Error error) const override { return error; }

    // The value the next read_* call reads.
    const nlohmann::json& current() const { return *current_; }

private:
    struct Frame {
        const nlohmann::json* container;
        std::size_t index;                             // arrays: next element
        nlohmann::json::const_iterator member;         // objects: next member
        const nlohmann::json* pending = nullptr;       // objects: value of the member whose key was read
    };
    const nlohmann::json* current_;
    std::vector<Frame> frames_;
};

// Describes a found in-memory value for "invalid type" messages.
Unexpected unexpected_of(const nlohmann::json& value);

// ---------------------------------------------------------------------------------------------------------------
// Typed decoding.

// Names of an enumeration's values in ordinal order (values must be 0..N-1). Specialise per enumeration:
//   template <> struct qm::json::EnumNames<ThemeMode> {
//       static constexpr std::array<std::string_view, 3> names{"system", "light", "dark"}; };
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// The JSON name of an enumeration value.
template <NamedEnum E>
std::string_view enum_name(E value) {
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}
// The value of a name, compared byte for byte; else "unknown variant `x`, expected ..." (no position).
template <NamedEnum E>
Result<E> enum_from_name(std::string_view name) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<E>(i);
    return fail(msg::unknown_variant(name, std::span<const std::string_view>(names.data(), names.size())));
}

// Decode<T>::read(Reader&) -> Result<T>. Specialise for a record type to use it without a reader argument.
template <class T, class Enable = void>
struct Decode;

template <class T>
Result<T> read(Reader& r) {
    return Decode<T>::read(r);
}

// null -> nullopt; anything else is read by `read_inner(Reader&) -> Result<T>`.
template <class F>
auto read_optional(Reader& r, F&& read_inner)
    -> Result<std::optional<typename std::invoke_result_t<F&, Reader&>::value_type>> {
    using T = typename std::invoke_result_t<F&, Reader&>::value_type;
    auto is_null = r.read_null();
    if (!is_null) return fail(is_null.error());
    if (*is_null) return std::optional<T>{};
    auto v = read_inner(r);
    if (!v) return fail(v.error());
    return std::optional<T>(std::move(*v));
}

// An array whose elements are read by `read_elem(Reader&) -> Result<T>`, in order.
template <class F>
auto read_vector(Reader& r, F&& read_elem)
    -> Result<std::vector<typename std::invoke_result_t<F&, Reader&>::value_type>> {
    std::vector<typename std::invoke_result_t<F&, Reader&>::value_type> out;
    auto ok = r.read_seq([&](Reader& rr) -> Status {
        auto v = read_elem(rr);
        if (!v) return fail(v.error());
        out.push_back(std::move(*v));
        return {};
    });
    if (!ok) return fail(ok.error());
    return out;
}

// An object of string keys to values read by `read_elem`; a repeated key keeps its later value.
template <class F>
auto read_string_map(Reader& r, F&& read_elem)
    -> Result<std::map<std::string, typename std::invoke_result_t<F&, Reader&>::value_type>> {
    std::map<std::string, typename std::invoke_result_t<F&, Reader&>::value_type> out;
    auto ok = r.read_map([&](Reader& rr, std::string key) -> Status {
        auto v = read_elem(rr);
        if (!v) return fail(v.error());
        out.insert_or_assign(std::move(key), std::move(*v));
        return {};
    });
    if (!ok) return fail(ok.error());
    return out;
}

template <> struct Decode<bool> { static Result<bool> read(Reader& r) { return r.read_bool(); } };
template <> struct Decode<std::string> { static Result<std::string> read(Reader& r) { return r.read_string(); } };
template <> struct Decode<std::uint8_t> { static Result<std::uint8_t> read(Reader& r) { return r.read_u8(); } };
template <> struct Decode<std::uint16_t> { static Result<std::uint16_t> read(Reader& r) { return r.read_u16(); } };
template <> struct Decode<std::uint32_t> { static Result<std::uint32_t> read(Reader& r) { return r.read_u32(); } };
template <> struct Decode<std::uint64_t> { static Result<std::uint64_t> read(Reader& r) { return r.read_u64(); } };
template <> struct Decode<std::int32_t> { static Result<std::int32_t> read(Reader& r) { return r.read_i32(); } };
template <> struct Decode<std::int64_t> { static Result<std::int64_t> read(Reader& r) { return r.read_i64(); } };
template <> struct Decode<double> { static Result<double> read(Reader& r) { return r.read_f64(); } };
template <> struct Decode<float> { static Result<float> read(Reader& r) { return r.read_f32(); } };
template <> struct Decode<nlohmann::json> { static Result<nlohmann::json> read(Reader& r) { return r.read_any(); } };
template <NamedEnum E>
struct Decode<E> {
    static Result<E> read(Reader& r) {
        const auto& names = EnumNames<E>::names;
        auto i = r.read_variant(std::span<const std::string_view>(names.data(), names.size()));
        if (!i) return fail(i.error());
        return static_cast<E>(*i);
    }
};
template <class T>
struct Decode<std::optional<T>> {
    static Result<std::optional<T>> read(Reader& r) { return read_optional(r, &json::read<T>); }
};
template <class T>
struct Decode<std::vector<T>> {
    static Result<std::vector<T>> read(Reader& r) { return read_vector(r, &json::read<T>); }
};
template <class T>
struct Decode<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(Reader& r) { return read_string_map(r, &json::read<T>); }
};

// ---------------------------------------------------------------------------------------------------------------
// Declarative reader of one record (a struct) in its two JSON forms:
//   - object: members matched by exact key (or alias), unknown keys skipped, a repeated known key is
//     "duplicate field `<key>`", a missing required member "missing field `<key>`" (first missing in order);
//   - array: the members in declaration order; a missing trailing member that has no default is
//     "invalid length N, expected struct <Name> with M elements"; an extra element is the caller's error
//     (text: "trailing characters"; value: "invalid length N, expected fewer elements in array").
// The targets are bound by reference and must outlive read(). A member's missing-value rule:
//   - by default a plain member is required, and a std::optional<T> member becomes nullopt when its key is
//     missing from an object (but is required in the array form);
//   - or_default(): when missing (object or array form) the target keeps the value it holds.
class StructReader {
public:
    explicit StructReader(std::string_view name);

    // A member read with Decode<T>.
    template <class T>
    StructReader& field(std::string_view key, T& target) {
        return field(key, target, &json::read<T>);
    }
    // A member read by `read_fn(Reader&) -> Result<T>` (T assignable to the target).
    template <class T, class F>
    StructReader& field(std::string_view key, T& target, F read_fn) {
        Member m;
        m.key = std::string(key);
        m.read = [&target, read_fn = std::move(read_fn)](Reader& r) -> Status {
            auto v = read_fn(r);
            if (!v) return fail(v.error());
            target = std::move(*v);
            return {};
        };
        if constexpr (is_optional<T>::value) {
            m.rule = Missing::AbsentInObject;
            m.reset = [&target] { target.reset(); };
        }
        members_.push_back(std::move(m));
        return *this;
    }
    // Another accepted key for the last member (errors still name the main key).
    StructReader& alias(std::string_view other_key);
    // The last member keeps its preset value when missing.
    StructReader& or_default();
    // The last member keeps its preset value when missing from the array form, and takes what `set` gives it when
    // its key is missing from the object form.
    StructReader& or_default(std::function<void()> set_when_missing_from_object);
    // The last member must be given (std::optional members included).
    StructReader& required();
    // Every member so far keeps its preset value when missing (a record whose members all have defaults).
    StructReader& all_or_default();

    // "struct <Name>"
    const std::string& expected() const { return expected_; }
    std::size_t size() const { return members_.size(); }

    // Reads the whole record value (object or array form).
    Status read(Reader& r) const;
    // For callers that open the container themselves (dispatching on r.peek_non_ws(), then r.begin_map() or
    // r.begin_seq()); read() does all of this for both forms.
    // Object form after its '{': reads members up to, not including, the closing brace. Errors of its own (missing
    // or duplicate field) carry no position yet: consume the brace with r.end_map(), then r.locate(error).
    Status read_members(Reader& r) const;
    // Array form after its '[': reads up to size() elements (stops at the closing bracket, which it leaves; an
    // element after the last member is found by r.end_seq(): "trailing characters"). Same note on positions.
    Status read_elements(Reader& r) const;

private:
    template <class T> struct is_optional : std::false_type {};
    template <class T> struct is_optional<std::optional<T>> : std::true_type {};
    enum class Missing { Required, Keep, AbsentInObject };
    struct Member {
        std::string key;
        std::vector<std::string> aliases;
        Missing rule = Missing::Required;
        std::function<Status(Reader&)> read;
        std::function<void()> reset;
        std::function<void()> missing_from_object;
    };
    std::optional<std::size_t> find(std::string_view key) const;

    std::string name_;
    std::string expected_;
    std::vector<Member> members_;
};

// ---------------------------------------------------------------------------------------------------------------
// Whole documents.

// Reads a whole JSON text with `read_fn(Reader&) -> Result<T>`; afterwards only white space may follow.
template <class F>
auto read_text(std::string_view text, F&& read_fn) -> std::invoke_result_t<F&, Reader&> {
    TextReader r(text);
    auto v = read_fn(static_cast<Reader&>(r));
    if (!v) return v;
    auto end = r.end();
    if (!end) return fail(end.error());
    return v;
}
// Reads an in-memory value with `read_fn(Reader&) -> Result<T>`.
template <class F>
auto read_value(const nlohmann::json& value, F&& read_fn) -> std::invoke_result_t<F&, Reader&> {
    ValueReader r(value);
    return read_fn(static_cast<Reader&>(r));
}
template <class T>
Result<T> from_text(std::string_view text) {
    return read_text(text, &json::read<T>);
}
template <class T>
Result<T> from_value(const nlohmann::json& value) {
    return read_value(value, &json::read<T>);
}

// Parses a whole text strictly into a value: objects sorted by key (json) or in text order (ordered_json); a
// repeated key keeps its later value. Same grammar and error texts as TextReader.
Result<nlohmann::json> parse(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered(std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// Template definitions.

template <class F>
Status Reader::read_seq(F&& each, std::string_view expected) {
    auto begin = begin_seq(expected);
    if (!begin) return begin;
    Status inner = [&]() -> Status {
        for (;;) {
            auto more = next_element();
            if (!more) return fail(more.error());
            if (!*more) return {};
            auto st = each(*this);
            if (!st) return st;
        }
    }();
    auto end = end_seq();
    if (!inner) return fail(locate(std::move(inner.error())));
    if (!end) return fail(locate(std::move(end.error())));
    return {};
}

template <class F>
Status Reader::read_map(F&& each, std::string_view expected) {
    auto begin = begin_map(expected);
    if (!begin) return begin;
    Status inner = [&]() -> Status {
        for (;;) {
            auto key = next_key();
            if (!key) return fail(key.error());
            if (!*key) return {};
            auto colon = begin_value();
            if (!colon) return colon;
            auto st = each(*this, std::move(**key));
            if (!st) return st;
        }
    }();
    auto end = end_map();
    if (!inner) return fail(locate(std::move(inner.error())));
    if (!end) return fail(locate(std::move(end.error())));
    return {};
}

}  // namespace qm::json
