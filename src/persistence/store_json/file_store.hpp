#pragma once
// All in this header, so that areas outside qm_persistence can use it without linking it.
// The shell shared by the stores that keep their whole state in one JSON file and read it anew for every
// operation: the file's path, the clock that stamps new records, and the mutex that serialises every
// read-modify-write of the file. Each store derives its own named class from it. Also where such a file lives.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/known_folders.hpp"

namespace qm::store_json {

// The path of the store file `name` in the roaming data folder, the folder created when missing.
inline Result<std::filesystem::path> data_file_path(std::string_view name) {
    auto dir = platform::app_data_dir();
    if (!dir) return fail(dir.error());
    if (auto ok = ensure_dir(*dir); !ok) return fail(ok.error());
    return *dir / name;
}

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
