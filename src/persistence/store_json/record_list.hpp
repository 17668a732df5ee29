#pragma once
// The add, enable and remove steps of the stores whose file is one list of records, newest first, each with an
// `id` and an `enabled` flag (hot words, correction rules). Each step reads the file anew under the store's lock,
// changes the list and writes it back with the store's own save.
//   load: Result<std::vector<R>>(const std::filesystem::path&)
//   save: Status(const std::vector<R>&)
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "persistence/store_json/file_store.hpp"

namespace qm::store_json {

// Puts the record at the front of the list and saves; gives the record back.
template <class Record, class Load, class Save>
Result<Record> prepend_record(const FileStore& store, const Load& load, const Save& save, Record record) {
    std::lock_guard lock(store.mutex());
    auto records = load(store.path());
    if (!records) return fail(records.error());
    records->insert(records->begin(), record);
    if (auto saved = save(*records); !saved) return fail(saved.error());
    return record;
}

// Sets the flag of the first record with the id and saves, even when the value is unchanged; `not_found` is the
// error when no record has the id.
template <class Load, class Save>
Status set_record_enabled(const FileStore& store, const Load& load, const Save& save, std::string_view id,
                          bool enabled, std::string not_found) {
    std::lock_guard lock(store.mutex());
    auto records = load(store.path());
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
template <class Load, class Save>
Status remove_record(const FileStore& store, const Load& load, const Save& save, std::string_view id) {
    std::lock_guard lock(store.mutex());
    auto records = load(store.path());
    if (!records) return fail(records.error());
    if (std::erase_if(*records, [&](const auto& record) { return record.id == id; }) == 0) return {};
    return save(*records);
}

}  // namespace qm::store_json
