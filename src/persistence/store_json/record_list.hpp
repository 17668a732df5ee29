#pragma once
// The stores whose file is one JSON array of records, newest first (the hot words, the correction rules, the
// dictation history). Each store's class derives from `RecordListStore<R>`, which reads, loads, encodes and writes
// the file; every operation reads the file anew under the store's lock.
//
// The record's field table (`RecordFields<R>`) stays in the store's own source file: that file includes
// record_list_members.hpp after the table and instantiates the store there
// (`template class qm::store_json::RecordListStore<R>;`); other files see only the declarations below.
//
// The add, enable and remove steps further down serve the lists whose records have an `id` (and, for the enable
// step, an `enabled` flag); each changes the list under the lock and writes it back with the store's own save
//   save: Status(const std::vector<R>&)
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "persistence/store_json/file_store.hpp"

namespace qm::store_json {

template <class R>
class RecordListStore : public FileStore {
public:
    using FileStore::FileStore;
    using List = std::vector<R>;

    // The bytes of the file (a JSON array of record objects); errors are the JSON reader's.
    static Result<List> read(std::string_view bytes);
    // A missing or zero-byte file is an empty list; "read failed: <path>" / "decode failed: <path>". Takes no lock.
    static Result<List> load(const std::filesystem::path& path);
    // Pretty two-space JSON array, members in field-table order; "[]" when empty.
    static Result<std::string> encode(const List& records);

    // The store's own file; caller holds the lock.
    Result<List> load() const { return load(path()); }
    // The records in file order, loaded under the store's lock.
    Result<List> list() const;
    // Encodes and writes the whole list atomically; an encoding failure comes back under `encode_failed` and
    // writes nothing. Caller holds the lock.
    Status write(const List& records, std::string_view encode_failed) const;
};

// Puts the record at the front of the list and saves; gives the record back.
template <class R, class Save>
Result<R> prepend_record(const RecordListStore<R>& store, const Save& save, R record) {
    std::lock_guard lock(store.mutex());
    auto records = store.load();
    if (!records) return fail(records.error());
    records->insert(records->begin(), record);
    if (auto saved = save(*records); !saved) return fail(saved.error());
    return record;
}

// Sets the flag of the first record with the id and saves, even when the value is unchanged; `not_found` is the
// error when no record has the id.
template <class R, class Save>
Status set_record_enabled(const RecordListStore<R>& store, const Save& save, std::string_view id, bool enabled,
                          std::string not_found) {
    std::lock_guard lock(store.mutex());
    auto records = store.load();
    if (!records) return fail(records.error());
    for (auto& record : *records) {
        if (record.id == id) {
            record.enabled = enabled;
            return save(*records);
        }
    }
    return fail(std::move(not_found));
}

// Removes every record with the id; an unknown id writes nothing and is success.
template <class R, class Save>
Status remove_record(const RecordListStore<R>& store, const Save& save, std::string_view id) {
    std::lock_guard lock(store.mutex());
    auto records = store.load();
    if (!records) return fail(records.error());
    if (std::erase_if(*records, [&](const R& record) { return record.id == id; }) == 0) return {};
    return save(*records);
}

}  // namespace qm::store_json
