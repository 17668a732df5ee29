#pragma once
// The read and write procedure of the store files that are rewritten whole and kept with a backup (the medical
// workspace's memos, to-dos, cases, keywords, projects and industry-pack choice). Errors are finished texts for
// the pages (`TextResult`).
//
// Loading: a missing file whose backup "<name>.bak" exists is restored from it first; a missing or blank file
// gives the store's empty value; otherwise the whole text is read by the store's record reader (unknown keys
// skipped, a missing required key "missing field `x` at line L column C").
//
// Saving: the pretty document goes to "<name>.<uuid>.tmp" (flushed to disk), an old backup is removed, the current
// file becomes the backup, the temporary file takes the name, the backup is removed; the folder is flushed after
// each rename. At every moment the file or its backup holds a complete document. A current file that the store
// cannot read is not turned into a backup that the next save would delete: it is kept aside as
// "<name>.bad-<UTC time>" with a warning first.
//
// Every read and write of such a file (the backup restore included) happens under the file's one lock of the
// process (`store_file_lock`).
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/store_json/record_fields.hpp"

namespace qm::store_json {

inline constexpr std::string_view kRestoreBackupFailed = "恢复资料备份失败：";
inline constexpr std::string_view kCreateBackupFailed = "创建资料备份失败：";
inline constexpr std::string_view kAtomicSaveFailed = "原子保存资料失败：";

// Area tag of the log lines of the files saved with a backup.
inline constexpr std::string_view kBackedUpStoreLogTag = "[medical-store]";

// "<system text> (os error N)" for system errors, the category's text otherwise.
std::string os_error_text(const std::error_code& ec);

// The one lock of a store file (or of a folder that is written as one piece), shared by every user of the file in
// the process. Re-entrant, so a load-change-save can hold it around the store's own load and save.
std::recursive_mutex& store_file_lock(const std::filesystem::path& path);

// How one store reads and writes its document.
template <class T>
struct StoreCodec {
    std::function<json::Result<T>(json::Reader&)> read;
    std::function<void(json::Writer&, const T&)> write;
    std::function<T()> empty;
};

// The raw text of a store file after the backup restore: none when the file is missing or blank.
TextResult<std::optional<std::string>> read_store_text(const std::filesystem::path& path);

// Writes the bytes by the save procedure. `still_readable` (optional) tells whether the current file's text is a
// document the store can read; when it is not, the file is kept aside before it could become a backup.
TextStatus save_store_bytes(const std::filesystem::path& path, std::string_view bytes,
                            const std::function<bool(std::string_view)>& still_readable = {});

template <class T>
TextResult<T> load_store_file(const std::filesystem::path& path, const StoreCodec<T>& codec) {
    auto text = read_store_text(path);
    if (!text) return text_failure(text.error());
    if (!*text) return codec.empty();
    auto value = json::read_text(**text, codec.read);
    if (!value) return text_failure(value.error().text());
    return std::move(*value);
}

template <class T>
std::string encode_store_document(const StoreCodec<T>& codec, const T& value) {
    json::Writer w(json::Layout::Pretty);
    codec.write(w, value);
    return w.take();
}

template <class T>
TextStatus save_store_file(const std::filesystem::path& path, const StoreCodec<T>& codec, const T& value) {
    auto readable = [&codec](std::string_view text) { return json::read_text(text, codec.read).has_value(); };
    return save_store_bytes(path, encode_store_document(codec, value), readable);
}

// The compact JSON of a document, as the commands answer it.
template <class T>
std::string encode_compact(const StoreCodec<T>& codec, const T& value) {
    json::Writer w;
    codec.write(w, value);
    return w.take();
}

// A list of records with a field table, given as an in-memory value (a command argument); the error is the
// reader's text.
template <class R>
TextResult<std::vector<R>> read_list_value(const nlohmann::json& value) {
    auto list = json::read_value(value, [](json::Reader& r) { return json::read_vector(r, &read_record<R>); });
    if (!list) return text_failure(list.error().text());
    return std::move(*list);
}

// The codec of a list of records with a field table (a JSON array of their objects, empty when missing).
template <class R>
StoreCodec<std::vector<R>> list_codec() {
    StoreCodec<std::vector<R>> codec;
    codec.read = [](json::Reader& r) { return json::read_vector(r, &read_record<R>); };
    codec.write = [](json::Writer& w, const std::vector<R>& list) {
        w.begin_array();
        for (const auto& item : list) write_record(w, item);
        w.end_array();
    };
    codec.empty = [] { return std::vector<R>{}; };
    return codec;
}

}  // namespace qm::store_json
