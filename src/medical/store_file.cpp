#include "medical/store_file.hpp"

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "logging/logger.hpp"

namespace qm::medical {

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

Result<std::optional<std::string>> read_store_text(const fs::path& path) {
    // Under the file's lock: a save moves the file to its backup for a moment, and a restore seen in that moment
    // would put the old document back over the new one.
    std::lock_guard lock(store_file_lock(path));
    const fs::path backup = sibling(path, ".bak");
    if (!exists_no_follow(path) && exists_no_follow(backup)) {
        std::error_code ec;
        fs::rename(backup, path, ec);
        if (ec) return failure(std::string(kRestoreBackupFailed) + os_error_text(ec));
        sync_dir(path.parent_path());
    }
    if (!exists_no_follow(path)) return std::optional<std::string>();
    auto bytes = read_file_bytes(path);
    if (!bytes) return failure(os_error_text(bytes.error().code()));
    if (!utf::is_valid_utf8(*bytes)) return failure("stream did not contain valid UTF-8");
    if (trim(*bytes).empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*bytes));
}

Status save_store_bytes(const fs::path& path, std::string_view bytes,
                        const std::function<bool(std::string_view)>& still_readable) {
    std::lock_guard lock(store_file_lock(path));
    const fs::path dir = path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return failure(os_error_text(ec));

    const fs::path tmp = sibling(path, "." + uuid_v4() + ".tmp");
    if (auto written = write_file_flushed(tmp, bytes); !written) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return failure(os_error_text(written.error().code()));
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
            auto aside = keep_aside(path);
            if (aside) {
                log::warn("{} kept unreadable {} aside as {}", kStoreLogTag, path.string(), aside->string());
            } else {
                log::warn("{} cannot keep unreadable {} aside: {}", kStoreLogTag, path.string(),
                          aside.error().full_text());
                std::error_code ignored;
                fs::remove(tmp, ignored);
                return failure(std::string(kCreateBackupFailed) + os_error_text(aside.error().code()));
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
            return failure(std::string(kCreateBackupFailed) + os_error_text(ec));
        }
        sync_dir(dir);
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        if (exists_no_follow(backup)) fs::rename(backup, path, ignored);
        fs::remove(tmp, ignored);
        sync_dir(dir);
        return failure(std::string(kAtomicSaveFailed) + os_error_text(ec));
    }
    sync_dir(dir);
    if (exists_no_follow(backup)) {
        std::error_code ignored;
        fs::remove(backup, ignored);
        sync_dir(dir);
    }
    return {};
}

}  // namespace qm::medical
