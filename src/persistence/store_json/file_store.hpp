#pragma once
// All in this header, so that areas outside qm_persistence can use it without linking it.
// The shell shared by the stores that keep their whole state in one JSON file and read it anew for every
// operation: the file's path, the clock that stamps new records, and the mutex that serialises every
// read-modify-write of the file. Each store derives its own named class from it.
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "core/clock.hpp"

namespace qm::store_json {

class FileStore {
public:
    // A null clock means the system clock.
    explicit FileStore(std::filesystem::path path, std::shared_ptr<Clock> clock = system_clock())
        : path_(std::move(path)), clock_(clock ? std::move(clock) : system_clock()) {}
    FileStore(const FileStore&) = delete;
    FileStore& operator=(const FileStore&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Not re-entrant; callers hold it around one load-change-save of the file.
    std::mutex& mutex() const { return mutex_; }
    const Clock& clock() const { return *clock_; }

private:
    std::filesystem::path path_;
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
};

}  // namespace qm::store_json
