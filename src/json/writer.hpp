#pragma once
// JSON writers producing exact bytes.
//
// Two layouts of one serialisation:
//   - Layout::Compact: no white space at all ({"a":1,"b":[true,null]});
//   - Layout::Pretty: two-space indentation, one member / element per line, ": " after keys, empty containers as
//     "[]" and "{}", no line break after the last closing bracket:
//         {
//           "a": 1,
//           "b": [
//             true,
//             null
//           ],
//           "c": []
//         }
// Strings escape only the quotation mark, the backslash and control characters (\b \t \n \f \r, the others as
// \u00xx in lower-case hex); "/", U+007F and all non-ASCII text are written as their UTF-8 bytes.
// Floats are written in their shortest round-trip form with ".0" for integral values ("1.0", "0.1", "1e21",
// "1.5e300", "1e-7"); non-finite floats are written as null.
//
// Usage:
//   json::Writer w(json::Layout::Pretty);
//   w.begin_object()
//       .field("primary", b.primary)              // any type with Encode<T>: strings, bools, integers, floats,
//       .field("modifiers", b.modifiers)          //   optional (null when absent), vector, map<string,T>, enums
//       .optional_field("apiKey", e.api_key)      // left out when absent
//       .key("custom").begin_array().value(1).end_array()
//    .end_object();
//   std::string text = w.take();
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"  // EnumNames

namespace qm::json {

enum class Layout { Compact, Pretty };

// Shortest round-trip text of a float, as written into JSON: f64 rules ("1.0", "1e21", "1e-7", "0.00001") and
// f32 rules (digits of the shortest f32 form, plain notation up to 13 integer digits and down to 1e-6).
// Precondition: finite.
std::string format_f64(double value);
std::string format_f32(float value);
// Appends `text` as a JSON string (quotes included) with the escapes above.
void append_escaped(std::string& out, std::string_view text);
std::string escape(std::string_view text);

class Writer;

// Encode<T>::write(Writer&, const T&). Specialise for a record type to use it with field() / value().
template <class T, class Enable = void>
struct Encode;

class Writer {
public:
    explicit Writer(Layout layout = Layout::Compact) : layout_(layout) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // The key of the next member of the open object; the next value call writes its value.
    Writer& key(std::string_view key);

    Writer& null();
    Writer& boolean(bool v);
    Writer& string(std::string_view v);
    Writer& unsigned_integer(std::uint64_t v);
    Writer& signed_integer(std::int64_t v);
    Writer& f64(double v);  // null when not finite
    Writer& f32(float v);   // null when not finite
    // An in-memory value, members in its own order (sorted for nlohmann::json, insertion order for ordered_json).
    Writer& json_value(const nlohmann::json& v);
    Writer& json_value(const nlohmann::ordered_json& v);
    // A value given as ready JSON text (for instance a record already written in the compact layout), copied
    // verbatim; the caller vouches that it is one well-formed JSON value.
    Writer& raw(std::string_view json_text);

    // Any value with an Encode<T> specialisation.
    template <class T>
    Writer& value(const T& v) {
        Encode<T>::write(*this, v);
        return *this;
    }
    // key + value
    template <class T>
    Writer& field(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }
    // key + value when present; nothing when absent.
    template <class T>
    Writer& optional_field(std::string_view k, const std::optional<T>& v) {
        if (v) field(k, *v);
        return *this;
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    template <class J>
    void write_json(const J& v);

    Layout layout_;
    std::string out_;
    struct Level {
        bool is_object;
        bool has_value = false;
    };
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// Writes one value alone: Compact or Pretty text of `v`.
template <class T>
std::string to_text(const T& v, Layout layout = Layout::Compact) {
    Writer w(layout);
    w.value(v);
    return w.take();
}
// The text of an in-memory value in the layout and with the string and number rules above (members in the
// value's own order: sorted by key for nlohmann::json, as inserted for nlohmann::ordered_json).
std::string dump(const nlohmann::json& v, Layout layout = Layout::Compact);
std::string dump(const nlohmann::ordered_json& v, Layout layout = Layout::Compact);

template <> struct Encode<bool> { static void write(Writer& w, bool v) { w.boolean(v); } };
template <> struct Encode<std::string> { static void write(Writer& w, const std::string& v) { w.string(v); } };
template <> struct Encode<std::string_view> { static void write(Writer& w, std::string_view v) { w.string(v); } };
template <std::size_t N> struct Encode<char[N]> { static void write(Writer& w, const char* v) { w.string(v); } };
template <> struct Encode<const char*> { static void write(Writer& w, const char* v) { w.string(v); } };
template <> struct Encode<double> { static void write(Writer& w, double v) { w.f64(v); } };
template <> struct Encode<float> { static void write(Writer& w, float v) { w.f32(v); } };
template <>
struct Encode<nlohmann::json> {
    static void write(Writer& w, const nlohmann::json& v) { w.json_value(v); }
};
template <> struct Encode<nlohmann::ordered_json> {
    static void write(Writer& w, const nlohmann::ordered_json& v) { w.json_value(v); }
};
template <class T>
struct Encode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>>> {
    static void write(Writer& w, T v) { w.unsigned_integer(v); }
};
template <class T>
struct Encode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>>> {
    static void write(Writer& w, T v) { w.signed_integer(v); }
};
template <class E>
struct Encode<E, std::enable_if_t<NamedEnum<E>>> {
    static void write(Writer& w, E v) { w.string(enum_name(v)); }
};
template <class T>
struct Encode<std::optional<T>> {
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) w.value(*v);
        else w.null();
    }
};
template <class T>
struct Encode<std::vector<T>> {
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) w.value(e);
        w.end_array();
    }
};
template <class T>
struct Encode<std::map<std::string, T>> {
    static void write(Writer& w, const std::map<std::string, T>& v) {
        w.begin_object();
        for (const auto& [k, e] : v) w.field(k, e);
        w.end_object();
    }
};

}  // namespace qm::json
