#pragma once
// Header-only so that every area with a JSON store can use it without a link dependency.
// Reading helpers shared by the JSON stores: a document parser that refuses what the stores must refuse
// (a key given twice in one object, a leading byte-order mark, anything after the value) and typed accessors
// whose error texts name what was found and what was expected.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/nesting.hpp"

namespace qm::store_json {

using Value = nlohmann::ordered_json;

// Parses one JSON document. White space (space, tab, line feed, carriage return) may surround the value;
// anything else after it, a byte-order mark before it, invalid UTF-8 inside a string or a key repeated within
// one object is an error whose message carries the reader's explanation (with line and column where known).
Result<Value> parse_document(std::string_view text);

// "null", "boolean `true`", "integer `-3`", "string \"x\"", "map", "sequence", "floating point `1.5`".
std::string describe(const Value& value);
// "invalid type: <found>, expected <expectation>".
Error invalid_type(const Value& found, std::string_view expectation);

// Typed reads of one member value; `key` names the member in the error.
Result<std::string> read_string(const Value& value, std::string_view key);
Result<std::optional<std::string>> read_optional_string(const Value& value, std::string_view key);
Result<bool> read_bool(const Value& value, std::string_view key);
Result<std::uint64_t> read_u64(const Value& value, std::string_view key);
Result<std::uint32_t> read_u32(const Value& value, std::string_view key);

// Pretty (two-space) and compact text of a value, non-ASCII kept as UTF-8; invalid UTF-8 fails.
Result<std::string> dump_pretty(const Value& value);
Result<std::string> dump_compact(const Value& value);

// ---- implementation ----

namespace detail {

struct DuplicateKey {
    std::string key;
};

inline std::string with_key(std::string_view key, const std::string& message) {
    return key.empty() ? message : fmt::format("{} (field `{}`)", message, key);
}

}  // namespace detail

inline Result<Value> parse_document(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        return fail("expected value at line 1 column 1 (byte-order mark)");
    }
    // A tree nested past any store we write would overflow the stack of every later copy or write of it.
    if (!json::nesting_within(text)) return fail("recursion limit exceeded");
    std::vector<std::set<std::string>> open_objects;
    auto watch = [&](int /*depth*/, Value::parse_event_t event, Value& parsed) -> bool {
        switch (event) {
            case Value::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Value::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Value::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
                    throw detail::DuplicateKey{parsed.get<std::string>()};
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return Value::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const detail::DuplicateKey& dup) {
        return fail(fmt::format("duplicate field `{}`", dup.key));
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

// The JSON layer's own description of a value, so that it reads the same in every error text (a float among
// them); a container is described by its kind alone, so it is not copied.
inline json::Unexpected unexpected_of(const Value& value) {
    if (value.is_array()) return json::Unexpected::seq();
    if (value.is_object()) return json::Unexpected::map();
    return json::unexpected_of(nlohmann::json(value));
}

inline std::string describe(const Value& value) { return unexpected_of(value).describe(); }

inline Error invalid_type(const Value& found, std::string_view expectation) {
    return Error(json::msg::invalid_type(unexpected_of(found), expectation));
}

inline Result<std::string> read_string(const Value& value, std::string_view key) {
    if (!value.is_string()) return fail(detail::with_key(key, invalid_type(value, "a string").message()));
    return value.get<std::string>();
}

inline Result<std::optional<std::string>> read_optional_string(const Value& value, std::string_view key) {
    if (value.is_null()) return std::optional<std::string>{};
    if (!value.is_string()) return fail(detail::with_key(key, invalid_type(value, "a string").message()));
    return std::optional<std::string>(value.get<std::string>());
}

inline Result<bool> read_bool(const Value& value, std::string_view key) {
    if (!value.is_boolean()) return fail(detail::with_key(key, invalid_type(value, "a boolean").message()));
    return value.get<bool>();
}

inline Result<std::uint64_t> read_u64(const Value& value, std::string_view key) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        return fail(detail::with_key(key, fmt::format("invalid value: {}, expected u64", describe(value))));
    }
    return fail(detail::with_key(key, invalid_type(value, "u64").message()));
}

inline Result<std::uint32_t> read_u32(const Value& value, std::string_view key) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return fail(detail::with_key(key, fmt::format("invalid value: {}, expected u32", describe(value))));
    }
    return fail(detail::with_key(key, invalid_type(value, "u32").message()));
}

inline Result<std::string> dump_pretty(const Value& value) {
    try {
        return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

inline Result<std::string> dump_compact(const Value& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace qm::store_json
