#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/time_format.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"

namespace qm {
namespace fs = std::filesystem;

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

// A failed write: the English of what failed and why, under the sentence for the user when the disk is full.
std::unexpected<Error> write_failure(std::string what, std::error_code ec) {
    Error error(std::move(what), ec);
    if (is_out_of_space(ec)) return fail(error.context(std::string(kNoSpaceToSave)));
    return fail(std::move(error));
}

bool write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool is_out_of_space(const std::error_code& ec) {
    return ec == std::errc::no_space_on_device || (ec.category() == std::generic_category() && ec.value() == EDQUOT);
}

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

Status write_file_flushed(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(kPrivateFileMode));
    if (fd < 0) return write_failure("write failed: " + path.string(), last_error());
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    std::error_code write_error = ok ? std::error_code{} : last_error();
    if (::close(fd) != 0 && ok) {
        ok = false;
        write_error = last_error();
    }
    if (!ok) return write_failure("write failed: " + path.string(), write_error);
    return {};
}

Status ensure_dir(const fs::path& dir) {
    std::error_code ec;
    create_private_dirs(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        return write_failure("create dir failed: " + dir.string(), ec);
    }
    return {};
}

Status write_file_atomically(const fs::path& target, std::string_view bytes, unsigned mode) {
    fs::path parent = target.parent_path();
    if (!parent.empty()) {
        if (auto ok = ensure_dir(parent); !ok) return ok;
    }
    fs::path tmp = parent / (utf::sanitize_utf8(target.filename().string()) + ".tmp-" + uuid_v4());

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_EXCL, static_cast<mode_t>(mode));
    if (fd < 0) return write_failure("write tmp failed: " + tmp.string(), last_error());
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    std::error_code write_error = ok ? std::error_code{} : last_error();
    if (::close(fd) != 0 && ok) {
        ok = false;
        write_error = last_error();
    }
    if (!ok) {
        std::error_code ignored;
        fs::remove(tmp, ignored);  // a partial copy is of no use, and may hold part of a secret
        return write_failure("write tmp failed: " + tmp.string(), write_error);
    }

    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        std::error_code rename_error = last_error();
        ::unlink(tmp.c_str());
        return fail("rename failed: " + target.string(), rename_error);
    }
    sync_dir(parent);
    return {};
}

namespace {
// "<name>.tmp-" followed by a UUID (8-4-4-4-12 lowercase hexadecimal digits) at the end of the name.
bool is_temporary_name(std::string_view name) {
    constexpr std::string_view kMarker = ".tmp-";
    constexpr std::size_t kUuid = 36;
    if (name.size() <= kMarker.size() + kUuid) return false;
    std::string_view uuid = name.substr(name.size() - kUuid);
    if (name.substr(name.size() - kUuid - kMarker.size(), kMarker.size()) != kMarker) return false;
    for (std::size_t i = 0; i < kUuid; ++i) {
        char c = uuid[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}
}  // namespace

std::size_t remove_stale_temporary_files(const fs::path& dir, std::chrono::seconds min_age, int max_depth) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    const auto now = fs::file_time_type::clock::now();
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it.depth() >= max_depth) it.disable_recursion_pending();
        const auto& entry = *it;
        std::error_code e;
        if (entry.is_symlink(e) || !entry.is_regular_file(e)) continue;
        if (!is_temporary_name(entry.path().filename().string())) continue;
        auto changed = entry.last_write_time(e);
        if (e || now - changed < min_age) continue;
        if (fs::remove(entry.path(), e)) ++removed;
    }
    return removed;
}

namespace {

// Reads a whole file into a byte container, sized from the file's length (one byte more, to meet the end without
// growing) and filled in place; a file that grows meanwhile, or one whose length the system does not give, is read
// on with a doubling buffer.
template <class Bytes>
Result<Bytes> read_whole_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("read failed: " + path.string(), last_error());
    struct stat st {};
    std::size_t first = 65536;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) first = static_cast<std::size_t>(st.st_size) + 1;
    Bytes data;
    std::size_t used = 0;
    while (true) {
        if (used == data.size()) data.resize(data.empty() ? first : data.size() * 2);
        ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::error_code ec = last_error();
            ::close(fd);
            return fail("read failed: " + path.string(), ec);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(used);
    return data;
}

}  // namespace

Result<std::string> read_file_bytes(const fs::path& path) { return read_whole_file<std::string>(path); }

Result<std::vector<std::uint8_t>> read_file_byte_vector(const fs::path& path) {
    return read_whole_file<std::vector<std::uint8_t>>(path);
}

Result<fs::path> keep_aside(const fs::path& path) {
    std::string stamp = timefmt::format_utc(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ");
    fs::path aside = path;
    aside += ".bad-" + stamp;
    for (int n = 1; fs::exists(aside); ++n) {
        aside = path;
        aside += ".bad-" + stamp + "-" + std::to_string(n);
    }
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) return fail("keep aside failed: " + path.string(), ec);
    return aside;
}

}  // namespace qm
