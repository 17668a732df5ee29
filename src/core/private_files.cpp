#include "core/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace qm {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

// Strips the group and other bits of one entry that is not a link; true when it changed.
bool strip_others(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    if ((st.st_mode & kOthersBits) == 0) return false;
    return ::chmod(path.c_str(), st.st_mode & 07777 & ~kOthersBits) == 0;
}

}  // namespace

void create_private_dirs(const fs::path& dir, std::error_code& ec) {
    ec.clear();
    if (dir.empty()) return;
    // The missing folders, innermost first; each is then made from the outside in.
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        std::error_code probe;
        if (fs::exists(p, probe)) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), static_cast<mode_t>(kPrivateFolderMode)) != 0 && errno != EEXIST) {
            ec = std::error_code(errno, std::generic_category());
            return;
        }
    }
    std::error_code probe;
    if (!fs::is_directory(dir, probe)) ec = probe ? probe : std::make_error_code(std::errc::not_a_directory);
}

void make_private(const fs::path& path) { (void)strip_others(path); }

std::size_t make_private_tree(const fs::path& root) {
    std::error_code ec;
    if (fs::symlink_status(root, ec).type() != fs::file_type::directory) return 0;
    std::size_t changed = strip_others(root) ? 1 : 0;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return changed;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (strip_others(it->path())) ++changed;
    }
    return changed;
}

}  // namespace qm
