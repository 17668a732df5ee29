#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "json/string_scan.hpp"

namespace qm::json {

namespace {

// Splits the shortest round-trip form of a finite, non-zero magnitude into its significant digits and the power
// of ten of the first digit.
template <class F>
void shortest_digits(F value, std::string& digits, int& exp10) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = sci.find('e');
    digits.clear();
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    std::string_view ex = sci.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    int v = 0;
    std::from_chars(ex.data(), ex.data() + ex.size(), v);
    exp10 = neg ? -v : v;
}

// Lays out digits d1..dn with value 0.d1..dn * 10^kk the way the float printer of the stored files does:
// plain notation while kk is in (low, high], exponent notation otherwise.
template <class F>
std::string format_float(F value, int high, int low) {
    std::string out;
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) return out + "0.0";
    std::string digits;
    int exp10 = 0;
    shortest_digits(value, digits, exp10);
    int length = static_cast<int>(digits.size());
    int kk = exp10 + 1;      // 10^(kk-1) <= v < 10^kk
    int k = kk - length;     // v = digits * 10^k
    if (0 <= k && kk <= high) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (0 < kk && kk <= high) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (low < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string format_f64(double value) { return format_float(value, 16, -5); }
std::string format_f32(float value) { return format_float(value, 13, -6); }

void append_escaped(std::string& out, std::string_view text) {
    out += '"';
    std::size_t start = 0;
    const std::size_t n = text.size();
    for (std::size_t i = plain_string_run_end(text, 0); i < n; i = plain_string_run_end(text, i + 1)) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            default: break;
        }
        out.append(text.substr(start, i - start));
        if (esc) {
            out += esc;
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
        start = i + 1;
    }
    out.append(text.substr(start));
    out += '"';
}

std::string escape(std::string_view text) {
    std::string out;
    append_escaped(out, text);
    return out;
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& top = levels_.back();
    if (layout_ == Layout::Pretty) {
        out_ += top.has_value ? ",\n" : "\n";
        out_.append(2 * levels_.size(), ' ');
    } else if (top.has_value) {
        out_ += ',';
    }
    top.has_value = true;
}

Writer& Writer::key(std::string_view k) {
    before_value();
    append_escaped(out_, k);
    out_ += layout_ == Layout::Pretty ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    levels_.push_back(Level{true});
    return *this;
}

Writer& Writer::end_object() {
    bool had = !levels_.empty() && levels_.back().has_value;
    if (!levels_.empty()) levels_.pop_back();
    if (layout_ == Layout::Pretty && had) {
        out_ += '\n';
        out_.append(2 * levels_.size(), ' ');
    }
    out_ += '}';
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    levels_.push_back(Level{false});
    return *this;
}

Writer& Writer::end_array() {
    bool had = !levels_.empty() && levels_.back().has_value;
    if (!levels_.empty()) levels_.pop_back();
    if (layout_ == Layout::Pretty && had) {
        out_ += '\n';
        out_.append(2 * levels_.size(), ' ');
    }
    out_ += ']';
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
    return *this;
}

Writer& Writer::string(std::string_view v) {
    before_value();
    append_escaped(out_, v);
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
    return *this;
}

Writer& Writer::signed_integer(std::int64_t v) {
    before_value();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
    return *this;
}

Writer& Writer::f64(double v) {
    if (!std::isfinite(v)) return null();
    before_value();
    out_ += format_f64(v);
    return *this;
}

Writer& Writer::f32(float v) {
    if (!std::isfinite(v)) return null();
    before_value();
    out_ += format_f32(v);
    return *this;
}

template <class J>
void Writer::write_json(const J& v) {
    switch (v.type()) {
        case nlohmann::detail::value_t::null: null(); break;
        case nlohmann::detail::value_t::boolean: boolean(v.template get<bool>()); break;
        case nlohmann::detail::value_t::number_unsigned: unsigned_integer(v.template get<std::uint64_t>()); break;
        case nlohmann::detail::value_t::number_integer: signed_integer(v.template get<std::int64_t>()); break;
        case nlohmann::detail::value_t::number_float: f64(v.template get<double>()); break;
        case nlohmann::detail::value_t::string: string(v.template get_ref<const std::string&>()); break;
        case nlohmann::detail::value_t::array:
            begin_array();
            for (const auto& e : v) write_json(e);
            end_array();
            break;
        case nlohmann::detail::value_t::object:
            begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                write_json(it.value());
            }
            end_object();
            break;
        default: null(); break;
    }
}

Writer& Writer::json_value(const nlohmann::json& v) {
    write_json(v);
    return *this;
}

Writer& Writer::json_value(const nlohmann::ordered_json& v) {
    write_json(v);
    return *this;
}

Writer& Writer::raw(std::string_view json_text) {
    before_value();
    out_.append(json_text);
    return *this;
}

std::string dump(const nlohmann::json& v, Layout layout) {
    Writer w(layout);
    w.json_value(v);
    return w.take();
}

std::string dump(const nlohmann::ordered_json& v, Layout layout) {
    Writer w(layout);
    w.json_value(v);
    return w.take();
}

}  // namespace qm::json
