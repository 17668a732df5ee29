#include "chat_bridge/bridge_line_scanner.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>

#include "core/text.hpp"
#include "core/utf.hpp"
#include "json/string_scan.hpp"

namespace qm::chat_bridge {

std::string_view trim_bridge_text(std::string_view s) {
    if (s.empty()) return s;
    const unsigned char first = static_cast<unsigned char>(s.front());
    if (first >= 0x80 || first == ' ' || (first >= 0x09 && first <= 0x0D)) s = text::trim_start(s);
    // From the end, one character at a time: a text ending in a non-space character is not walked at all.
    while (!s.empty()) {
        const unsigned char last = static_cast<unsigned char>(s.back());
        if (last < 0x80) {
            if (last != ' ' && (last < 0x09 || last > 0x0D)) return s;
            s.remove_suffix(1);
            continue;
        }
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        const char32_t cp = utf::decode_at(s, pos);
        if (pos != s.size()) return text::trim_end(s);  // not a whole character: the forward walk decides
        if (!text::is_unicode_whitespace(cp)) return s;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::optional<std::int64_t> bridge_decimal_text(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t parsed = 0;
    const std::string_view number = s.front() == '+' ? s.substr(1) : s;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    if (ec == std::errc() && end == number.data() + number.size()) return parsed;
    return std::nullopt;
}

namespace {

constexpr int kMaxDepth = 64;

// Every key whose member the quick reading keeps, each at its own place.
constexpr auto kKeptKeys = [] {
    std::array<std::string_view, kKeptMemberCount> keys{};
    std::size_t n = 0;
    for (const ChatField field : {ChatField::ConversationId, ChatField::Content, ChatField::Timestamp, ChatField::Id,
                                  ChatField::ConversationName, ChatField::SenderId, ChatField::SenderName,
                                  ChatField::Kind})
        for (const std::string_view key : chat_field_keys(field)) keys[n++] = key;
    for (const std::string_view key : kIsSelfKeys) keys[n++] = key;
    keys[n++] = kSchemaKey;
    return keys;
}();

static_assert(
    [] {
        for (std::size_t i = 0; i < kKeptKeys.size(); ++i)
            for (std::size_t j = i + 1; j < kKeptKeys.size(); ++j)
                if (kKeptKeys[i] == kKeptKeys[j]) return false;
        return true;
    }(),
    "a key is kept once");

constexpr std::size_t kLongestKey = [] {
    std::size_t longest = 0;
    for (const std::string_view key : kKeptKeys) longest = std::max(longest, key.size());
    return longest;
}();

// The places of the kept keys of each length, -1 after the last.
constexpr auto kSlotsByLength = [] {
    std::array<std::array<std::int8_t, 8>, kLongestKey + 1> table{};
    for (auto& row : table) row.fill(-1);
    for (std::size_t slot = 0; slot < kKeptKeys.size(); ++slot) {
        auto& row = table[kKeptKeys[slot].size()];
        std::size_t k = 0;
        while (row[k] >= 0) ++k;
        row[k] = static_cast<std::int8_t>(slot);
    }
    return table;
}();

constexpr bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at `pos`, or -1.
long hex4(std::string_view s, std::size_t pos) {
    if (pos + 4 > s.size()) return -1;
    long value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int digit = hex_value(s[pos + k]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

int BridgeLineScanner::slot_of(std::string_view key) {
    if (key.size() > kLongestKey) return -1;
    for (const std::int8_t slot : kSlotsByLength[key.size()]) {
        if (slot < 0) return -1;
        const std::string_view candidate = kKeptKeys[static_cast<std::size_t>(slot)];
        if (candidate[0] == key[0] && std::memcmp(candidate.data(), key.data(), key.size()) == 0) return slot;
    }
    return -1;
}

const BridgeLineScanner::Slot* BridgeLineScanner::member(std::string_view key, Kind& kind) const {
    const int slot = slot_of(key);
    kind = slot < 0 ? Kind::Missing : kinds_[static_cast<std::size_t>(slot)];
    return kind == Kind::Missing ? nullptr : &slots_[static_cast<std::size_t>(slot)];
}

void BridgeLineScanner::skip_ws() {
    while (pos_ < line_.size() && is_ws(line_[pos_])) ++pos_;
}

// At the byte after the opening quote. A string without escapes is a view into the line; one with escapes is
// decoded into `decoded`. Control characters, bad escapes, lone surrogates and bytes that are not UTF-8 fail.
bool BridgeLineScanner::read_string(std::string_view& out, std::string& decoded, bool allow_escapes) {
    std::size_t start = pos_;
    std::size_t end = json::plain_string_run_end(line_, pos_);
    if (end >= line_.size()) return false;
    std::string_view run = line_.substr(start, end - start);
    if (!utf::is_valid_utf8(run)) return false;
    if (line_[end] == '"') {
        pos_ = end + 1;
        out = run;
        return true;
    }
    if (line_[end] != '\\' || !allow_escapes) return false;
    decoded.assign(run);
    for (;;) {
        // line_[end] is a backslash.
        if (end + 1 >= line_.size()) return false;
        const char e = line_[end + 1];
        pos_ = end + 2;
        switch (e) {
            case '"': decoded += '"'; break;
            case '\\': decoded += '\\'; break;
            case '/': decoded += '/'; break;
            case 'b': decoded += '\b'; break;
            case 'f': decoded += '\f'; break;
            case 'n': decoded += '\n'; break;
            case 'r': decoded += '\r'; break;
            case 't': decoded += '\t'; break;
            case 'u': {
                long unit = hex4(line_, pos_);
                if (unit < 0) return false;
                pos_ += 4;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (pos_ + 2 > line_.size() || line_[pos_] != '\\' || line_[pos_ + 1] != 'u') return false;
                    const long low = hex4(line_, pos_ + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    pos_ += 6;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                utf::append_utf8(decoded, static_cast<char32_t>(unit));
                break;
            }
            default: return false;
        }
        start = pos_;
        end = json::plain_string_run_end(line_, pos_);
        if (end >= line_.size()) return false;
        run = line_.substr(start, end - start);
        if (!utf::is_valid_utf8(run)) return false;
        decoded.append(run);
        if (line_[end] == '"') {
            pos_ = end + 1;
            out = decoded;
            return true;
        }
        if (line_[end] != '\\') return false;
    }
}

// A JSON number at pos_. An integer that fits 64 bits is kept as such; any other number is a float, which must
// be finite and in range (the document reader refuses the others).
bool BridgeLineScanner::read_number(Kind& kind, Slot* slot) {
    const std::size_t start = pos_;
    const bool negative = line_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= line_.size()) return false;
    if (line_[pos_] == '0') {
        ++pos_;
    } else if (is_digit(line_[pos_])) {
        while (pos_ < line_.size() && is_digit(line_[pos_])) ++pos_;
    } else {
        return false;
    }
    const std::size_t integer_end = pos_;
    bool integral = true;
    if (pos_ < line_.size() && line_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (pos_ >= line_.size() || !is_digit(line_[pos_])) return false;
        while (pos_ < line_.size() && is_digit(line_[pos_])) ++pos_;
    }
    if (pos_ < line_.size() && (line_[pos_] == 'e' || line_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ < line_.size() && (line_[pos_] == '+' || line_[pos_] == '-')) ++pos_;
        if (pos_ >= line_.size() || !is_digit(line_[pos_])) return false;
        while (pos_ < line_.size() && is_digit(line_[pos_])) ++pos_;
    }
    if (integral) {
        const std::size_t digits_start = negative ? start + 1 : start;
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(line_.data() + digits_start, line_.data() + integer_end, magnitude);
        if (ec == std::errc() && end == line_.data() + integer_end) {
            if (!negative) {
                kind = Kind::Unsigned;
                if (slot) slot->u = magnitude;
                return true;
            }
            if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                kind = Kind::Signed;
                if (slot) slot->i = magnitude == 0 ? 0 : static_cast<std::int64_t>(0 - magnitude);
                return true;
            }
        }
    }
    double value = 0;
    auto [end, ec] = std::from_chars(line_.data() + start, line_.data() + pos_, value);
    if (ec != std::errc() || end != line_.data() + pos_ || !std::isfinite(value)) return false;
    kind = Kind::Float;
    return true;
}

bool BridgeLineScanner::read_literal(std::string_view word) {
    if (line_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
}

// A value at pos_ (white space skipped before). Strings and numbers go to the slot when there is one.
bool BridgeLineScanner::read_value(Kind& kind, Slot* slot, int depth) {
    if (pos_ >= line_.size()) return false;
    switch (line_[pos_]) {
        case '"':
            ++pos_;
            kind = Kind::Text;
            if (slot) return read_string(slot->text, slot->decoded, true);
            {
                std::string_view ignored;
                return read_string(ignored, scratch_, true);
            }
        case 't':
            kind = Kind::Bool;
            if (slot) slot->boolean = true;
            return read_literal("true");
        case 'f':
            kind = Kind::Bool;
            if (slot) slot->boolean = false;
            return read_literal("false");
        case 'n': kind = Kind::Other; return read_literal("null");
        case '[': {
            if (depth >= kMaxDepth) return false;
            kind = Kind::Other;
            ++pos_;
            skip_ws();
            if (pos_ < line_.size() && line_[pos_] == ']') {
                ++pos_;
                return true;
            }
            for (;;) {
                Kind inner;
                if (!read_value(inner, nullptr, depth + 1)) return false;
                skip_ws();
                if (pos_ >= line_.size()) return false;
                const char c = line_[pos_++];
                if (c == ']') return true;
                if (c != ',') return false;
                skip_ws();
            }
        }
        case '{': {
            if (depth >= kMaxDepth) return false;
            kind = Kind::Other;
            ++pos_;
            skip_ws();
            if (pos_ < line_.size() && line_[pos_] == '}') {
                ++pos_;
                return true;
            }
            for (;;) {
                if (pos_ >= line_.size() || line_[pos_] != '"') return false;
                ++pos_;
                std::string_view key;
                if (!read_string(key, scratch_, true)) return false;
                skip_ws();
                if (pos_ >= line_.size() || line_[pos_] != ':') return false;
                ++pos_;
                skip_ws();
                Kind inner;
                if (!read_value(inner, nullptr, depth + 1)) return false;
                skip_ws();
                if (pos_ >= line_.size()) return false;
                const char c = line_[pos_++];
                if (c == '}') return true;
                if (c != ',') return false;
                skip_ws();
            }
        }
        default:
            if (line_[pos_] == '-' || is_digit(line_[pos_])) return read_number(kind, slot);
            return false;
    }
}

bool BridgeLineScanner::scan(std::string_view line) {
    line_ = line;
    pos_ = 0;
    kinds_.fill(Kind::Missing);
    needs_document_ = false;
    skip_ws();
    if (pos_ >= line_.size() || line_[pos_] != '{') return false;
    ++pos_;
    skip_ws();
    if (pos_ < line_.size() && line_[pos_] == '}') {
        ++pos_;
    } else {
        for (;;) {
            if (pos_ >= line_.size() || line_[pos_] != '"') return false;
            ++pos_;
            std::string_view key;
            if (!read_string(key, scratch_, false)) return false;  // an escaped key: the document reader's
            skip_ws();
            if (pos_ >= line_.size() || line_[pos_] != ':') return false;
            ++pos_;
            skip_ws();
            const int slot = slot_of(key);
            Kind kind = Kind::Other;
            if (!read_value(kind, slot >= 0 ? &slots_[static_cast<std::size_t>(slot)] : nullptr, 1)) return false;
            if (slot >= 0) kinds_[static_cast<std::size_t>(slot)] = kind;
            skip_ws();
            if (pos_ >= line_.size()) return false;
            const char c = line_[pos_++];
            if (c == '}') break;
            if (c != ',') return false;
            skip_ws();
        }
    }
    skip_ws();
    if (pos_ != line_.size()) return false;
    Kind schema_kind;
    const Slot* schema = member(kSchemaKey, schema_kind);
    return !(schema && schema_kind == Kind::Text && schema->text == "luchuan.bridge.v1");
}

std::optional<std::string> BridgeLineScanner::text(ChatField field) const {
    for (const std::string_view key : chat_field_keys(field)) {
        Kind kind;
        const Slot* s = member(key, kind);
        if (!s) continue;
        switch (kind) {
            case Kind::Text: {
                const std::string_view trimmed = trim_bridge_text(s->text);
                if (!trimmed.empty()) return std::string(trimmed);
                break;
            }
            case Kind::Unsigned: return std::to_string(s->u);
            case Kind::Signed: return std::to_string(s->i);
            case Kind::Float: needs_document_ = true; return std::nullopt;
            default: break;
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> BridgeLineScanner::number(ChatField field) const {
    for (const std::string_view key : chat_field_keys(field)) {
        Kind kind;
        const Slot* s = member(key, kind);
        if (!s) continue;
        switch (kind) {
            case Kind::Unsigned:
                if (s->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return static_cast<std::int64_t>(s->u);
                break;
            case Kind::Signed: return s->i;
            case Kind::Text:
                if (auto parsed = bridge_decimal_text(s->text)) return parsed;
                break;
            default: break;
        }
    }
    return std::nullopt;
}

bool BridgeLineScanner::is_self() const {
    for (const std::string_view key : kIsSelfKeys) {
        Kind kind;
        if (const Slot* s = member(key, kind)) return kind == Kind::Bool && s->boolean;
    }
    return false;
}

}  // namespace qm::chat_bridge
