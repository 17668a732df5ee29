#pragma once
// All in this header, so that every area with a JSON store can use it without a link dependency.
// The file handling the JSON stores share: a store document read with the project's JSON reader (errors with line
// and column), a whole store file loaded (missing or empty file = empty value) and written back (pretty JSON
// through the atomic writer), and the compact form of a value for command results. Each store brings only its
// records' field tables (`RecordFields`, record_fields.hpp), which both read and write them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/utf.hpp"
#include "json/nesting.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "logging/logger.hpp"

namespace qm::store_json {

// A store document nested deeper than any record of ours is refused before it is read (skipped members included).
inline constexpr std::string_view kNestedTooDeep = "recursion limit exceeded";
// A record whose text members are not all valid UTF-8 cannot be written.
inline constexpr std::string_view kNotUtf8 = "invalid UTF-8 in a text member";

// The bytes of one store document read with the project's JSON reader by `read_document`
// (json::Reader& -> json::Result<T>), usually with a json::StructReader; only white space may follow the value.
// Errors carry the line and column.
template <class ReadDocument>
Result<typename std::invoke_result_t<ReadDocument&, json::Reader&>::value_type> read_document_text(
    std::string_view bytes, ReadDocument&& read_document) {
    if (!json::nesting_within(bytes)) return fail(std::string(kNestedTooDeep));
    auto read = json::read_text(bytes, read_document);
    if (!read) return fail(read.error().to_error());
    return std::move(*read);
}

// The bytes of a list file: one JSON array whose elements `read_record` (json::Reader& -> json::Result<T>) reads.
template <class ReadRecord>
Result<std::vector<typename std::invoke_result_t<ReadRecord&, json::Reader&>::value_type>> read_record_list(
    std::string_view bytes, ReadRecord&& read_record) {
    return read_document_text(bytes, [&](json::Reader& r) { return json::read_vector(r, read_record); });
}

// Loads a store file with `decode` (std::string_view -> Result<T>). A missing file (or one whose metadata cannot
// be read) and a zero-byte file give an empty T. Errors: read_file_bytes's "read failed: <path>" over the system
// error; a decoding error under "decode failed: <path>". Takes no lock.
template <class T, class Decode>
Result<T> load_file(const std::filesystem::path& path, Decode&& decode) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return T{};
    auto bytes = read_file_bytes(path);
    if (!bytes) return fail(bytes.error());
    if (bytes->empty()) return T{};
    Result<T> decoded = decode(std::string_view(*bytes));
    if (!decoded) return fail(decoded.error().context("decode failed: " + path.string()));
    return decoded;
}

// The text of a value the field tables write (a record with a `RecordFields` table, a list of them, ...) in
// `layout`. Text that is not valid UTF-8 (a member holding broken bytes) fails and nothing is written from it: the
// stores could not read such a file back.
template <class T>
Result<std::string> encode_text(const T& value, json::Layout layout) {
    std::string text = json::to_text(value, layout);
    if (!utf::is_valid_utf8(text)) return fail(std::string(kNotUtf8));
    return text;
}

// Pretty two-space JSON array of records that have a field table (`RecordFields`); "[]" when empty.
template <class T>
Result<std::string> encode_list(const std::vector<T>& records) {
    return encode_text(records, json::Layout::Pretty);
}

// Writes encoded bytes atomically; an encoding failure comes back under `encode_failed` and writes nothing.
inline Status write_encoded(const std::filesystem::path& path, const Result<std::string>& bytes,
                            std::string_view encode_failed) {
    if (!bytes) return fail(bytes.error().context(std::string(encode_failed)));
    Status written = write_file_atomically(path, *bytes);
    // The page may be told only the sentence for the user (a full disk); the log keeps what failed and why.
    if (!written) log::warn("[store] save {} failed: {}", path.string(), written.error().full_text());
    return written;
}

// The compact text of a value the field tables write (the command result form); "null" when it cannot be written.
template <class T>
std::string compact_or_null(const T& value) {
    auto text = encode_text(value, json::Layout::Compact);
    return text ? std::move(*text) : std::string("null");
}

}  // namespace qm::store_json
