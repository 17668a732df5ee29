#include "persistence/store_json/store_file.hpp"

#include <map>
#include <memory>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "logging/logger.hpp"
#include "persistence/store_json/keep_aside.hpp"

namespace qm::store_json {

namespace fs = std::filesystem;

using namespace qm::text;

namespace {

fs::path sibling(const fs::path& path, std::string_view suffix) {
    fs::path p = path;
    p += std::string(suffix);
    return p;
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::string os_error_text(const std::error_code& ec) {
    if (!ec) return "unknown error";
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return std::system_category().message(ec.value()) + " (os error " + std::to_string(ec.value()) + ")";
    return ec.message();
}

std::recursive_mutex& store_file_lock(const fs::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::recursive_mutex>> registry;
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    return *slot;
}

TextResult<std::optional<std::string>> read_store_text(const fs::path& path) {
    // Under the file's lock: a save moves the file to its backup for a moment, and a restore seen in that moment
    // would put the old document back over the new one.
    std::lock_guard lock(store_file_lock(path));
    const fs::path backup = sibling(path, ".bak");
    if (!exists_no_follow(path) && exists_no_follow(backup)) {
        std::error_code ec;
        fs::rename(backup, path, ec);
        if (ec) return text_failure(std::string(kRestoreBackupFailed) + os_error_text(ec));
        sync_dir(path.parent_path());
    }
    if (!exists_no_follow(path)) return std::optional<std::string>();
    auto bytes = read_file_bytes(path);
    if (!bytes) return text_failure(os_error_text(bytes.error().code()));
    if (!utf::is_valid_utf8(*bytes)) return text_failure("stream did not contain valid UTF-8");
    if (trim(*bytes).empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*bytes));
}

namespace {
// The text of a failed save: for a full disk the sentence for the user, with the system's error in the log.
std::string save_failure_text(const fs::path& path, std::string_view prefix, const std::error_code& ec) {
    if (!is_out_of_space(ec)) return std::string(prefix) + os_error_text(ec);
    log::warn("[store] save {} failed: {}{}", path.string(), prefix, os_error_text(ec));
    return std::string(kNoSpaceToSave);
}
}  // namespace

TextStatus save_store_bytes(const fs::path& path, std::string_view bytes,
                        const std::function<bool(std::string_view)>& still_readable) {
    std::lock_guard lock(store_file_lock(path));
    const fs::path dir = path.parent_path();
    std::error_code ec;
    create_private_dirs(dir, ec);
    if (ec) return text_failure(os_error_text(ec));

    const fs::path tmp = sibling(path, "." + uuid_v4() + ".tmp");
    if (auto written = write_file_flushed(tmp, bytes); !written) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return text_failure(save_failure_text(path, "", written.error().code()));
    }

    // A backup left by an interrupted save is the last complete document while the file itself is missing: put it
    // back first so that the rotation below keeps it instead of deleting it.
    const fs::path backup = sibling(path, ".bak");
    if (!exists_no_follow(path) && exists_no_follow(backup)) {
        std::error_code restore_error;
        fs::rename(backup, path, restore_error);
    }

    // A current file the store cannot read holds the user's data in a form we do not understand: keep it aside
    // rather than let it become a backup that this save deletes.
    if (still_readable && exists_no_follow(path)) {
        auto current = read_file_bytes(path);
        bool readable = current && utf::is_valid_utf8(*current) && (trim(*current).empty() || still_readable(*current));
        if (!readable) {
            auto aside = keep_unreadable_aside(path, kBackedUpStoreLogTag, Error("not a document of this store"));
            if (!aside) {
                std::error_code ignored;
                fs::remove(tmp, ignored);
                return text_failure(std::string(kCreateBackupFailed) + os_error_text(aside.error().code()));
            }
        }
    }

    if (exists_no_follow(backup)) {
        std::error_code ignored;
        fs::remove(backup, ignored);
    }
    if (exists_no_follow(path)) {
        fs::rename(path, backup, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            return text_failure(std::string(kCreateBackupFailed) + os_error_text(ec));
        }
        sync_dir(dir);
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        if (exists_no_follow(backup)) fs::rename(backup, path, ignored);
        fs::remove(tmp, ignored);
        sync_dir(dir);
        return text_failure(save_failure_text(path, kAtomicSaveFailed, ec));
    }
    sync_dir(dir);
    if (exists_no_follow(backup)) {
        std::error_code ignored;
        fs::remove(backup, ignored);
        sync_dir(dir);
    }
    return {};
}

}  // namespace qm::store_json
