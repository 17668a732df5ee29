#include "persistence/style_packs/zip_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>

#include <fmt/format.h>

namespace qm::stylepacks {

namespace {

// libarchive converts entry names to and from the locale's character set. The program sets no locale, so for the
// time of an archive operation this thread works in a UTF-8 one.
class Utf8ThreadLocale {
public:
    Utf8ThreadLocale() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        if (locale_) previous_ = uselocale(locale_);
    }
    ~Utf8ThreadLocale() {
        if (!locale_) return;
        uselocale(previous_);
        freelocale(locale_);
    }
    Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
    Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

private:
    locale_t locale_;
    locale_t previous_ = nullptr;
};

// The error number libarchive gives a format fault (an unknown method, a truncated archive) on this platform.
constexpr int kArchiveFormatErrno = EILSEQ;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool reset(int fd = -1) {
        const bool ok = fd_ < 0 || ::close(fd_) == 0;
        fd_ = fd;
        return ok;
    }

private:
    int fd_;
};

struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() {
        if (a) archive_read_free(a);
    }
};

std::string error_of(archive* a) {
    const char* text = a ? archive_error_string(a) : nullptr;
    return text ? text : "unknown archive error";
}

std::unexpected<ZipReadError> refused(ZipFailure kind, std::string entry, std::string detail) {
    return std::unexpected(ZipReadError{kind, std::move(entry), std::move(detail)});
}

}  // namespace

std::expected<std::vector<ZipEntry>, ZipReadError> read_zip_entries(const std::filesystem::path& path,
                                                                    const ZipLimits& limits) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return refused(ZipFailure::OpenFile, {}, std::error_code(errno, std::generic_category()).message());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return refused(ZipFailure::NotReadable, {}, "not a regular file");
    const auto archive_bytes = static_cast<std::uint64_t>(st.st_size);
    if (archive_bytes > limits.max_archive_bytes)
        return refused(ZipFailure::NotReadable, {}, fmt::format("archive of {} bytes is over the cap", archive_bytes));

    Utf8ThreadLocale utf8;
    ReadArchive ar;
    if (!ar.a) return refused(ZipFailure::NotReadable, {}, "out of memory");
    archive_read_support_format_zip_seekable(ar.a);
    // Names without the UTF-8 flag are code page 437, whatever the machine's locale.
    archive_read_set_format_option(ar.a, "zip", "hdrcharset", "CP437");
    if (archive_read_open_fd(ar.a, fd.get(), 64 * 1024) != ARCHIVE_OK)
        return refused(ZipFailure::NotReadable, {}, error_of(ar.a));

    std::vector<ZipEntry> entries;
    std::set<std::string> names;
    std::uint64_t total = 0;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        archive_entry* header = nullptr;
        const int r = archive_read_next_header(ar.a, &header);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return refused(ZipFailure::NotReadable, {}, error_of(ar.a));
        const char* raw_name = archive_entry_pathname(header);
        if (!raw_name) return refused(ZipFailure::NotReadable, {}, "entry name cannot be decoded");
        std::string name(raw_name);
        const auto type = archive_entry_filetype(header);
        if (type == AE_IFDIR) continue;
        if (type != AE_IFREG) return refused(ZipFailure::NotReadable, name, "link or special file entry");
        if (!names.insert(name).second) return refused(ZipFailure::NotReadable, name, "duplicate entry name");

        ZipEntry entry;
        entry.name = std::move(name);
        if (archive_entry_is_encrypted(header)) {
            entry.encrypted = true;
            entries.push_back(std::move(entry));
            continue;
        }
        if (archive_entry_size_is_set(header) &&
            static_cast<std::uint64_t>(archive_entry_size(header)) > limits.max_entry_bytes) {
            return refused(ZipFailure::EntryTooLarge, entry.name, "declared size over the entry cap");
        }
        for (;;) {
            const la_ssize_t n = archive_read_data(ar.a, buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) {
                // An unknown method, a truncated archive or a fatal state: the archive as a whole is unusable.
                if (n == ARCHIVE_FATAL || archive_errno(ar.a) == kArchiveFormatErrno)
                    return refused(ZipFailure::NotReadable, entry.name, error_of(ar.a));
                entry.read_error = error_of(ar.a);
                entry.data.clear();
                break;
            }
            const auto got = static_cast<std::uint64_t>(n);
            total += got;
            if (entry.data.size() + got > limits.max_entry_bytes)
                return refused(ZipFailure::EntryTooLarge, entry.name, "entry over the entry cap");
            if (total > limits.max_total_bytes)
                return refused(ZipFailure::EntryTooLarge, entry.name, "entries over the total cap");
            if (total > limits.ratio_floor_bytes && total > limits.max_ratio * std::max<std::uint64_t>(archive_bytes, 1))
                return refused(ZipFailure::EntryTooLarge, entry.name, "compression ratio over the cap");
            entry.data.append(buffer.data(), static_cast<std::size_t>(n));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// ---- writer ----

struct ZipWriter::Impl {
    archive* a = nullptr;
    Fd fd;
    time_t mtime = 0;
    bool finished = false;
    std::string error;

    void close_quietly() {
        if (a) {
            Utf8ThreadLocale utf8;
            archive_write_close(a);
            archive_write_free(a);
            a = nullptr;
        }
        fd.reset();
    }
};

ZipWriter::ZipWriter() : impl_(std::make_unique<Impl>()) {}
ZipWriter::~ZipWriter() { impl_->close_quietly(); }

std::string ZipWriter::last_error() const { return impl_->error; }

namespace {

// The ZIP writer turns a time into its MS-DOS fields in local time; the archive carries UTC, so the time handed
// over is the one whose local fields are the UTC fields. Times outside 1980..2107 become 1980-01-01 00:00:00.
time_t dos_fields_as_utc(std::chrono::system_clock::time_point when) {
    const time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm fields{};
    gmtime_r(&t, &fields);
    if (fields.tm_year + 1900 < 1980 || fields.tm_year + 1900 > 2107) {
        fields = std::tm{};
        fields.tm_year = 80;
        fields.tm_mday = 1;
    }
    fields.tm_isdst = -1;
    return mktime(&fields);
}

}  // namespace

bool ZipWriter::create(const std::filesystem::path& path, std::chrono::system_clock::time_point mtime) {
    impl_->fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (impl_->fd.get() < 0) {
        impl_->error = std::error_code(errno, std::generic_category()).message();
        return false;
    }
    impl_->mtime = dos_fields_as_utc(mtime);
    Utf8ThreadLocale utf8;
    impl_->a = archive_write_new();
    if (!impl_->a) return false;
    archive* a = impl_->a;
    if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
        archive_write_set_format_option(a, "zip", "compression", "deflate") != ARCHIVE_OK ||
        archive_write_set_format_option(a, "zip", "compression-level", "6") != ARCHIVE_OK ||
        archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
        archive_write_open_fd(a, impl_->fd.get()) != ARCHIVE_OK) {
        impl_->error = error_of(a);
        return false;
    }
    return true;
}

bool ZipWriter::begin_entry(std::string_view name, std::uint64_t size) {
    if (!impl_->a) return false;
    Utf8ThreadLocale utf8;
    archive_entry* entry = archive_entry_new();
    if (!entry) return false;
    archive_entry_set_pathname_utf8(entry, std::string(name).c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry, impl_->mtime, 0);
    const int r = archive_write_header(impl_->a, entry);
    archive_entry_free(entry);
    if (r != ARCHIVE_OK) {
        impl_->error = error_of(impl_->a);
        return false;
    }
    return true;
}

bool ZipWriter::write(std::string_view bytes) {
    if (!impl_->a) return false;
    Utf8ThreadLocale utf8;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const la_ssize_t n = archive_write_data(impl_->a, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            impl_->error = error_of(impl_->a);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ZipWriter::finish() {
    if (!impl_->a) return false;
    bool ok;
    {
        Utf8ThreadLocale utf8;
        ok = archive_write_close(impl_->a) == ARCHIVE_OK;
        if (!ok) impl_->error = error_of(impl_->a);
        archive_write_free(impl_->a);
        impl_->a = nullptr;
    }
    if (!impl_->fd.reset()) ok = false;
    impl_->finished = true;
    return ok;
}

}  // namespace qm::stylepacks
