#pragma once
// The one read and write procedure of the workspace's JSON store files.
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
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "medical/workspace.hpp"

namespace qm::medical {

inline constexpr std::string_view kRestoreBackupFailed = "恢复资料备份失败：";
inline constexpr std::string_view kCreateBackupFailed = "创建资料备份失败：";
inline constexpr std::string_view kAtomicSaveFailed = "原子保存资料失败：";

// How one store reads and writes its document.
template <class T>
struct StoreCodec {
    std::function<json::Result<T>(json::Reader&)> read;
    std::function<void(json::Writer&, const T&)> write;
    std::function<T()> empty;
};

// The raw text of a store file after the backup restore: none when the file is missing or blank. Both this and
// the save take the file's lock (`store_file_lock`).
Result<std::optional<std::string>> read_store_text(const fs::path& path);

// Writes the bytes by the save procedure. `still_readable` (optional) tells whether the current file's text is a
// document the store can read; when it is not, the file is kept aside before it could become a backup.
Status save_store_bytes(const fs::path& path, std::string_view bytes,
                        const std::function<bool(std::string_view)>& still_readable = {});

// Area tag of the workspace stores' log lines.
inline constexpr std::string_view kStoreLogTag = "[medical-store]";

template <class T>
Result<T> load_store_file(const fs::path& path, const StoreCodec<T>& codec) {
    auto text = read_store_text(path);
    if (!text) return failure(text.error());
    if (!*text) return codec.empty();
    auto value = json::read_text(**text, codec.read);
    if (!value) return failure(value.error().text());
    return std::move(*value);
}

template <class T>
std::string encode_store_document(const StoreCodec<T>& codec, const T& value) {
    json::Writer w(json::Layout::Pretty);
    codec.write(w, value);
    return w.take();
}

template <class T>
Status save_store_file(const fs::path& path, const StoreCodec<T>& codec, const T& value) {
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

// A list of records given as an in-memory value (a command argument); the error is the reader's text.
template <class R>
Result<std::vector<R>> read_list_value(const nlohmann::json& value, json::Result<R> (*read_record)(json::Reader&)) {
    auto list = json::read_value(value, [read_record](json::Reader& r) { return json::read_vector(r, read_record); });
    if (!list) return failure(list.error().text());
    return std::move(*list);
}

// A list codec from a record reader and writer.
template <class R>
StoreCodec<std::vector<R>> list_codec(std::function<json::Result<R>(json::Reader&)> read_record,
                                      std::function<void(json::Writer&, const R&)> write_record) {
    StoreCodec<std::vector<R>> codec;
    codec.read = [read_record](json::Reader& r) { return json::read_vector(r, read_record); };
    codec.write = [write_record](json::Writer& w, const std::vector<R>& list) {
        w.begin_array();
        for (const auto& item : list) write_record(w, item);
        w.end_array();
    };
    codec.empty = [] { return std::vector<R>{}; };
    return codec;
}

}  // namespace qm::medical
