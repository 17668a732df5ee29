#pragma once
// The members of RecordListStore<R> (record_list.hpp), for the one source file of a store that holds the record's
// field table and instantiates the store after it.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/record_fields.hpp"
#include "persistence/store_json/record_list.hpp"

namespace qm::store_json {

template <class R>
Result<std::vector<R>> RecordListStore<R>::read(std::string_view bytes) {
    return read_record_list(bytes, read_record<R>);
}

template <class R>
Result<std::vector<R>> RecordListStore<R>::load(const std::filesystem::path& path) {
    return load_file<List>(path, &RecordListStore::read);
}

template <class R>
Result<std::string> RecordListStore<R>::encode(const List& records) {
    return encode_list(records);
}

template <class R>
Result<std::vector<R>> RecordListStore<R>::list() const {
    std::lock_guard lock(mutex());
    return load();
}

template <class R>
Status RecordListStore<R>::write(const List& records, std::string_view encode_failed) const {
    return write_encoded(path(), encode(records), encode_failed);
}

}  // namespace qm::store_json
