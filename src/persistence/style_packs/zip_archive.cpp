#include "persistence/style_packs/zip_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/owned_fd.hpp"
#include "core/utf.hpp"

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

namespace {

constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0};

// The name as stored, decoded but otherwise untouched: UTF-8 when the entry says so, code page 437 otherwise.
std::string decode_entry_name(std::string_view raw, bool utf8) {
    if (utf8) return std::string(raw);
    std::string out;
    for (unsigned char c : raw) utf::append_utf8(out, c < 0x80 ? char32_t(c) : char32_t(kCp437High[c - 0x80]));
    return out;
}

std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t le32(const std::string& b, std::size_t at) {
    return le16(b, at) | (std::uint32_t(le16(b, at + 2)) << 16);
}
std::uint64_t le64(const std::string& b, std::size_t at) {
    return le32(b, at) | (std::uint64_t(le32(b, at + 4)) << 32);
}

using DirectoryEntry = ZipDirectoryEntry;

bool read_at(int fd, std::uint64_t offset, std::size_t length, std::string& out) {
    out.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The central directory, read without decompressing anything: names exactly as stored (a "\" stays a "\"),
// sizes, offsets and kinds.
TextResult<std::vector<DirectoryEntry>> read_directory(int fd, std::uint64_t file_size) {
    constexpr std::uint64_t kEndRecord = 22, kMaxComment = 0xFFFF;
    if (file_size < kEndRecord) return std::unexpected(std::string("not a ZIP archive: too short"));
    const std::uint64_t tail_size = std::min(file_size, kEndRecord + kMaxComment);
    std::string tail;
    if (!read_at(fd, file_size - tail_size, static_cast<std::size_t>(tail_size), tail))
        return std::unexpected(std::string("cannot read the archive"));
    std::size_t at = std::string::npos;
    for (std::size_t i = tail.size() - kEndRecord + 1; i-- > 0;) {
        if (le32(tail, i) == 0x06054b50 && i + kEndRecord + le16(tail, i + 20) == tail.size()) {
            at = i;
            break;
        }
    }
    if (at == std::string::npos) return std::unexpected(std::string("not a ZIP archive: no end of central directory"));
    if (le16(tail, at + 4) != 0 || le16(tail, at + 6) != 0) return std::unexpected(std::string("multi-volume archive"));
    std::uint64_t count = le16(tail, at + 10);
    std::uint64_t dir_size = le32(tail, at + 12);
    std::uint64_t dir_offset = le32(tail, at + 16);
    const std::uint64_t end_record_offset = file_size - tail_size + at;
    if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
        std::string locator;
        if (end_record_offset < 20 || !read_at(fd, end_record_offset - 20, 20, locator) ||
            le32(locator, 0) != 0x07064b50)
            return std::unexpected(std::string("no ZIP64 end of central directory locator"));
        std::string record;
        const std::uint64_t record_offset = le64(locator, 8);
        if (record_offset > file_size || !read_at(fd, record_offset, 56, record) || le32(record, 0) != 0x06064b50)
            return std::unexpected(std::string("no ZIP64 end of central directory record"));
        count = le64(record, 32);
        dir_size = le64(record, 40);
        dir_offset = le64(record, 48);
    }
    if (dir_offset > file_size || dir_size > file_size - dir_offset || count > dir_size / 46)
        return std::unexpected(std::string("central directory outside the archive"));
    std::string dir;
    if (!read_at(fd, dir_offset, static_cast<std::size_t>(dir_size), dir))
        return std::unexpected(std::string("cannot read the central directory"));

    std::vector<DirectoryEntry> entries;
    std::size_t p = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (p + 46 > dir.size() || le32(dir, p) != 0x02014b50)
            return std::unexpected(std::string("damaged central directory"));
        const unsigned host = le16(dir, p + 4) >> 8;
        const std::uint16_t flags = le16(dir, p + 8);
        std::uint64_t size = le32(dir, p + 24);
        std::uint64_t compressed = le32(dir, p + 20);
        const std::size_t name_length = le16(dir, p + 28), extra_length = le16(dir, p + 30),
                          comment_length = le16(dir, p + 32);
        const std::uint32_t external = le32(dir, p + 38);
        std::uint64_t offset = le32(dir, p + 42);
        if (p + 46 + name_length + extra_length + comment_length > dir.size())
            return std::unexpected(std::string("damaged central directory"));
        DirectoryEntry e;
        const std::string raw_name = dir.substr(p + 46, name_length);
        e.name = decode_entry_name(raw_name, (flags & 0x0800) != 0);
        e.stored_name = raw_name;
        e.method = le16(dir, p + 10);
        e.crc32 = le32(dir, p + 16);
        // ZIP64 sizes and offset, in the order of the fields that overflowed.
        for (std::size_t x = p + 46 + name_length, x_end = x + extra_length; x + 4 <= x_end;) {
            const std::uint16_t id = le16(dir, x), length = le16(dir, x + 2);
            if (x + 4 + length > x_end) break;
            if (id == 0x0001) {
                std::size_t f = x + 4;
                auto next = [&](std::uint64_t& field) {
                    if (field != 0xFFFFFFFF || f + 8 > x + 4 + length) return;
                    field = le64(dir, f);
                    f += 8;
                };
                next(size);
                next(compressed);
                next(offset);
            }
            x += 4 + length;
        }
        e.size = size;
        e.compressed_size = compressed;
        e.offset = offset;
        e.encrypted = (flags & 0x0001) != 0;
        e.directory = raw_name.ends_with('/');
        e.link = host == 3 && ((external >> 16) & 0170000) == 0120000;
        e.record_offset = dir_offset + p;
        e.name_length = name_length;
        e.extra_length = extra_length;
        entries.push_back(std::move(e));
        p += 46 + name_length + extra_length + comment_length;
    }
    return entries;
}

}  // namespace

std::expected<std::vector<ZipEntry>, ZipReadError> read_zip_entries(const std::filesystem::path& path,
                                                                    const std::vector<std::string>& wanted,
                                                                    const ZipLimits& limits) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return refused(ZipFailure::OpenFile, {}, std::error_code(errno, std::generic_category()).message());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return refused(ZipFailure::NotReadable, {}, "not a regular file");
    const auto archive_bytes = static_cast<std::uint64_t>(st.st_size);
    if (archive_bytes > limits.max_archive_bytes)
        return refused(ZipFailure::NotReadable, {}, fmt::format("archive of {} bytes is over the cap", archive_bytes));

    auto directory = read_directory(fd.get(), archive_bytes);
    if (!directory) return refused(ZipFailure::NotReadable, {}, directory.error());
    std::set<std::string> names;
    for (const auto& e : *directory) {
        if (e.link) return refused(ZipFailure::NotReadable, e.name, "link or special file entry");
        if (!e.directory && !names.insert(e.name).second)
            return refused(ZipFailure::NotReadable, e.name, "duplicate entry name");
    }
    // The archive library hands the entries over in the order of their local headers.
    std::vector<const DirectoryEntry*> by_offset;
    for (const auto& e : *directory) by_offset.push_back(&e);
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [](const DirectoryEntry* a, const DirectoryEntry* b) { return a->offset < b->offset; });
    auto is_wanted = [&wanted](const std::string& name) {
        return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    };

    Utf8ThreadLocale utf8;
    ReadArchive ar;
    if (!ar.a) return refused(ZipFailure::NotReadable, {}, "out of memory");
    archive_read_support_format_zip_seekable(ar.a);
    archive_read_set_format_option(ar.a, "zip", "hdrcharset", "CP437");
    if (archive_read_open_fd(ar.a, fd.get(), 64 * 1024) != ARCHIVE_OK)
        return refused(ZipFailure::NotReadable, {}, error_of(ar.a));

    std::vector<ZipEntry> entries;
    std::uint64_t total = 0;
    std::string buffer(64 * 1024, '\0');
    bool broken = false;  // the archive library can read no further
    for (const DirectoryEntry* listed : by_offset) {
        if (!is_wanted(listed->name) || listed->directory) {
            if (broken) continue;
            archive_entry* header = nullptr;
            const int r = archive_read_next_header(ar.a, &header);
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) broken = true;
            continue;
        }
        ZipEntry entry;
        entry.name = listed->name;
        if (listed->encrypted) {
            entry.encrypted = true;
            entries.push_back(std::move(entry));
            if (!broken) {
                archive_entry* header = nullptr;
                const int r = archive_read_next_header(ar.a, &header);
                if (r != ARCHIVE_OK && r != ARCHIVE_WARN) broken = true;
            }
            continue;
        }
        if (listed->size > limits.max_entry_bytes)
            return refused(ZipFailure::EntryTooLarge, entry.name, "declared size over the entry cap");
        archive_entry* header = nullptr;
        const int r = broken ? ARCHIVE_FATAL : archive_read_next_header(ar.a, &header);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            entry.read_error = broken ? std::string("the archive cannot be read at this entry") : error_of(ar.a);
            broken = true;
            entries.push_back(std::move(entry));
            continue;
        }
        if (archive_entry_filetype(header) != AE_IFREG ||
            (archive_entry_size_is_set(header) && std::uint64_t(archive_entry_size(header)) != listed->size)) {
            entry.read_error = "the entry's local header does not match the central directory";
            entries.push_back(std::move(entry));
            continue;
        }
        for (;;) {
            const la_ssize_t n = archive_read_data(ar.a, buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) {
                // An unknown method or damaged data: this entry cannot be read; a fatal state ends the reading.
                if (n == ARCHIVE_FATAL) broken = true;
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
            if (total > limits.ratio_floor_bytes &&
                total > limits.max_ratio * std::max<std::uint64_t>(archive_bytes, 1))
                return refused(ZipFailure::EntryTooLarge, entry.name, "compression ratio over the cap");
            entry.data.append(buffer.data(), static_cast<std::size_t>(n));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// ---- one entry at a time ----

TextResult<ZipEntryReader> ZipEntryReader::open(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    auto directory = read_directory(fd, file_size);
    if (!directory) return std::unexpected(std::move(directory.error()));
    return ZipEntryReader(fd, file_size, std::move(*directory));
}

TextResult<std::uint64_t> ZipEntryReader::data_offset(const ZipDirectoryEntry& entry) const {
    auto refuse = [](std::string text) { return std::unexpected(std::move(text)); };
    if (entry.encrypted) return refuse("encrypted entries are not supported");
    if (entry.method != 0 && entry.method != 8)
        return refuse(fmt::format("unsupported compression method {}", entry.method));
    if (entry.method == 0 && entry.compressed_size != entry.size) return refuse("damaged stored entry");
    std::string header;
    if (entry.offset > file_size_ || file_size_ - entry.offset < 30 || !read_at(fd_, entry.offset, 30, header) ||
        le32(header, 0) != 0x04034b50)
        return refuse("damaged local header");
    const std::uint64_t data_at = entry.offset + 30 + le16(header, 26) + le16(header, 28);
    if (data_at > file_size_ || entry.compressed_size > file_size_ - data_at)
        return refuse("entry data outside the archive");
    return data_at;
}

TextStatus ZipEntryReader::copy_entry(const ZipDirectoryEntry& entry, std::uint64_t data_at, std::FILE* out,
                                      std::uint64_t max_bytes) const {
    using Done = TextStatus;
    auto refuse = [](std::string text) { return std::unexpected(std::move(text)); };
    if (entry.size > max_bytes) return refuse("entry too large");
    std::vector<unsigned char> in(1 << 16), buf(1 << 16);
    std::uint64_t at = data_at, left = entry.compressed_size, written = 0;
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // The next piece of the entry's stored data, at most one buffer; 0 when none is left or it cannot be read.
    auto take = [&]() -> std::size_t {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd_, in.data() + done, n - done, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return 0;
            done += static_cast<std::size_t>(got);
        }
        at += n;
        left -= n;
        return n;
    };
    auto emit = [&](const unsigned char* p, std::size_t n) -> Done {
        if (written + n > entry.size) return refuse("entry longer than its declared size");
        if (std::fwrite(p, 1, n, out) != n)
            return refuse("write failed: " + std::error_code(errno, std::generic_category()).message());
        crc = ::crc32(crc, p, static_cast<uInt>(n));
        written += n;
        return {};
    };
    if (entry.method == 0) {
        while (left > 0) {
            const std::size_t n = take();
            if (n == 0) return refuse("truncated entry");
            if (auto ok = emit(in.data(), n); !ok) return ok;
        }
    } else {
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return refuse("inflate failed");
        struct End {
            z_stream* z;
            ~End() { inflateEnd(z); }
        } end{&z};
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            if (z.avail_in == 0) {
                if (left == 0) return refuse("truncated deflate data");
                const std::size_t n = take();
                if (n == 0) return refuse("truncated entry");
                z.next_in = in.data();
                z.avail_in = static_cast<uInt>(n);
            }
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END)
                return refuse(fmt::format("damaged deflate data ({})", z.msg ? z.msg : "error"));
            if (auto ok = emit(buf.data(), buf.size() - z.avail_out); !ok) return ok;
        }
    }
    if (written != entry.size) return refuse("entry shorter than its declared size");
    if (crc != entry.crc32) return refuse("CRC-32 mismatch");
    return {};
}

// ---- writer ----

struct ZipWriter::Impl {
    archive* a = nullptr;
    OwnedFd fd;
    time_t mtime = 0;       // handed to the archive library: its local MS-DOS fields are the UTC ones
    time_t utc_mtime = 0;   // the time itself, for the extended timestamps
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

// The archive library writes the extended timestamp (extra field "UT") from the time it was given, which for the
// sake of the MS-DOS fields is shifted by the local offset; the field holds seconds since the epoch in UTC, so it
// is set to the time itself in every local header and central directory record.
bool set_extended_timestamps(int fd, time_t utc) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    auto directory = read_directory(fd, static_cast<std::uint64_t>(st.st_size));
    if (!directory) return false;
    const std::uint32_t value = static_cast<std::uint32_t>(static_cast<std::int32_t>(utc));
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    auto patch_extra = [&](std::uint64_t extra_at, std::size_t extra_length) {
        std::string extra;
        if (!read_at(fd, extra_at, extra_length, extra)) return false;
        for (std::size_t x = 0; x + 4 <= extra.size();) {
            const std::uint16_t id = le16(extra, x), length = le16(extra, x + 2);
            if (x + 4 + length > extra.size()) break;
            if (id == 0x5455 && length >= 5 && (static_cast<unsigned char>(extra[x + 4]) & 1) &&
                ::pwrite(fd, bytes, 4, static_cast<off_t>(extra_at + x + 5)) != 4)
                return false;
            x += 4 + length;
        }
        return true;
    };
    for (const auto& e : *directory) {
        std::string local;
        if (!read_at(fd, e.offset, 30, local) || le32(local, 0) != 0x04034b50) return false;
        if (!patch_extra(e.offset + 30 + le16(local, 26), le16(local, 28))) return false;
    }
    for (const auto& e : *directory)
        if (!patch_extra(e.record_offset + 46 + e.name_length, e.extra_length)) return false;
    return true;
}

}  // namespace

bool ZipWriter::create(const std::filesystem::path& path, std::chrono::system_clock::time_point mtime) {
    impl_->fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (impl_->fd.get() < 0) {
        impl_->error = std::error_code(errno, std::generic_category()).message();
        return false;
    }
    impl_->mtime = dos_fields_as_utc(mtime);
    impl_->utc_mtime = std::chrono::system_clock::to_time_t(mtime);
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
    if (ok && !set_extended_timestamps(impl_->fd.get(), impl_->utc_mtime)) {
        impl_->error = "cannot write the entries' timestamps";
        ok = false;
    }
    if (const int fd = impl_->fd.release(); fd >= 0 && ::close(fd) != 0) ok = false;
    impl_->finished = true;
    return ok;
}

}  // namespace qm::stylepacks
