#include "asr/foundry/nupkg_zip.hpp"

#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace qm::asr::foundry {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint64_t kMaxEntryBytes = 4ull << 30;  // what a ZIP without its 64-bit extension can declare

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool read_at(std::FILE* f, std::uint64_t at, void* buf, std::size_t len) {
    if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) return false;
    return std::fread(buf, 1, len, f) == len;
}

bool inside(std::uint64_t size, std::uint64_t at, std::uint64_t len) { return at <= size && len <= size - at; }

// A selected entry's file name: its last component, refused when the name could reach outside the destination.
std::optional<std::string> flat_name(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find(':') != std::string::npos || name.find('\0') != std::string::npos)
        return std::nullopt;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return std::nullopt;
        start = end + 1;
    }
    const std::size_t slash = name.rfind('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == ".") return std::string();
    return last;
}

}  // namespace

Result<std::unique_ptr<ZipReader>> ZipReader::open(std::FILE* file) {
    std::unique_ptr<ZipReader> r(new ZipReader(file));
    if (fseeko(file, 0, SEEK_END) != 0) return fail("cannot seek", std::error_code(errno, std::generic_category()));
    r->file_size_ = static_cast<std::uint64_t>(ftello(file));
    if (r->file_size_ < 22) return fail("not a ZIP archive: too short");
    // The end record lies in the last 22 + 65535 bytes (its comment is at most 65535 bytes).
    const std::uint64_t tail_len = std::min<std::uint64_t>(r->file_size_, 22 + 65535);
    std::vector<std::uint8_t> tail(tail_len);
    if (!read_at(file, r->file_size_ - tail_len, tail.data(), tail.size())) return fail("cannot read the archive");
    std::optional<std::size_t> end_at;
    for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
        if (le32(&tail[i]) == kEndOfDirectory && i + 22 + le16(&tail[i + 20]) == tail.size()) {
            end_at = i;
            break;
        }
    }
    if (!end_at) return fail("not a ZIP archive: no end of central directory");
    const std::uint8_t* e = &tail[*end_at];
    if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != le16(e + 10))
        return fail("multi-part archives are not supported");
    const std::uint16_t count = le16(e + 10);
    const std::uint32_t dir_size = le32(e + 12);
    const std::uint32_t dir_at = le32(e + 16);
    if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_at == 0xFFFFFFFF)
        return fail("ZIP64 archives are not supported");
    const std::uint64_t end_offset = r->file_size_ - tail_len + *end_at;
    if (!inside(end_offset, dir_at, dir_size)) return fail("central directory outside the archive");
    std::vector<std::uint8_t> dir(dir_size);
    if (dir_size > 0 && !read_at(file, dir_at, dir.data(), dir.size())) return fail("cannot read the central directory");
    std::size_t pos = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (!inside(dir.size(), pos, 46) || le32(&dir[pos]) != kDirectoryEntry) return fail("damaged central directory");
        const std::uint8_t* d = &dir[pos];
        ZipEntryInfo entry;
        entry.flags = le16(d + 8);
        entry.method = le16(d + 10);
        entry.crc32 = le32(d + 16);
        entry.compressed_size = le32(d + 20);
        entry.size = le32(d + 24);
        const std::size_t name_len = le16(d + 28), extra_len = le16(d + 30), comment_len = le16(d + 32);
        entry.header_at = le32(d + 42);
        if (!inside(dir.size(), pos + 46, name_len + extra_len + comment_len)) return fail("damaged central directory");
        entry.name.assign(reinterpret_cast<const char*>(d + 46), name_len);
        pos += 46 + name_len + extra_len + comment_len;
        r->entries_.push_back(std::move(entry));
    }
    return r;
}

Result<std::uint64_t> ZipReader::open_entry(const ZipEntryInfo& entry) const {
    if (entry.flags & 0x0001) return fail("encrypted entries are not supported");
    if (entry.method != 0 && entry.method != 8) return fail(fmt::format("unsupported compression method {}", entry.method));
    if (entry.method == 0 && entry.compressed_size != entry.size) return fail("damaged stored entry");
    std::array<std::uint8_t, 30> h{};
    if (!inside(file_size_, entry.header_at, h.size()) || !read_at(file_, entry.header_at, h.data(), h.size()) ||
        le32(h.data()) != kLocalHeader)
        return fail("damaged local header");
    const std::uint64_t data_at = entry.header_at + 30 + le16(&h[26]) + le16(&h[28]);
    if (!inside(file_size_, data_at, entry.compressed_size)) return fail("entry data outside the archive");
    return data_at;
}

Status ZipReader::copy_entry(const ZipEntryInfo& entry, std::uint64_t data_at, std::FILE* out) const {
    if (entry.size > kMaxEntryBytes) return fail("entry too large");
    if (fseeko(file_, static_cast<off_t>(data_at), SEEK_SET) != 0) return fail("cannot seek");
    std::vector<std::uint8_t> in(1 << 16), buf(1 << 16);
    std::uint64_t left = entry.compressed_size, written = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    auto emit = [&](const std::uint8_t* p, std::size_t n) -> Status {
        if (written + n > entry.size) return fail("entry longer than its declared size");
        if (std::fwrite(p, 1, n, out) != n) return fail("write failed", std::error_code(errno, std::generic_category()));
        crc = crc32(crc, p, static_cast<uInt>(n));
        written += n;
        return {};
    };
    if (entry.method == 0) {
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
            if (std::fread(in.data(), 1, n, file_) != n) return fail("truncated entry");
            if (auto ok = emit(in.data(), n); !ok) return ok;
            left -= n;
        }
    } else {
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("inflate failed");
        struct End {
            z_stream* z;
            ~End() { inflateEnd(z); }
        } end{&z};
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            if (z.avail_in == 0) {
                if (left == 0) return fail("truncated deflate data");
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
                if (std::fread(in.data(), 1, n, file_) != n) return fail("truncated entry");
                left -= n;
                z.next_in = in.data();
                z.avail_in = static_cast<uInt>(n);
            }
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) return fail(fmt::format("damaged deflate data ({})", z.msg ? z.msg : "error"));
            if (auto ok = emit(buf.data(), buf.size() - z.avail_out); !ok) return ok;
        }
    }
    if (written != entry.size) return fail("entry shorter than its declared size");
    if (crc != entry.crc32) return fail("CRC-32 mismatch");
    return {};
}

Result<std::size_t> extract_nupkg_native_dlls(std::FILE* package, const fs::path& dest) {
    static constexpr std::string_view kPrefix = "runtimes/win-x64/native/";
    static constexpr std::string_view kSuffix = ".dll";
    auto reader = ZipReader::open(package);
    if (!reader) return fail(reader.error().context("open nupkg zip"));
    std::size_t count = 0;
    for (const auto& entry : (*reader)->entries()) {
        auto data_at = (*reader)->open_entry(entry);
        if (!data_at) return fail(data_at.error().context("read zip entry"));
        const std::string& name = entry.name;
        if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
        auto flat = flat_name(name);
        if (!flat) return fail(Error(fmt::format("unsafe entry name {}", name)).context("read zip entry"));
        if (flat->empty()) continue;
        const fs::path target = dest / *flat;
        std::FILE* out = std::fopen(target.c_str(), "wb");
        if (!out) return fail(fmt::format("create {}", target.string()), std::error_code(errno, std::generic_category()));
        auto copied = (*reader)->copy_entry(entry, *data_at, out);
        const bool closed = std::fclose(out) == 0;
        if (!copied) return fail(copied.error().context(fmt::format("write {}", target.string())));
        if (!closed) return fail(fmt::format("write {}", target.string()), std::error_code(errno, std::generic_category()));
        ++count;
    }
    return count;
}

Result<std::size_t> extract_runtime_package(const fs::path& package, const fs::path& dest) {
    std::FILE* f = std::fopen(package.c_str(), "rb");
    if (!f) return fail(fmt::format("read {}", package.string()), std::error_code(errno, std::generic_category()));
    auto result = extract_nupkg_native_dlls(f, dest);
    std::fclose(f);
    return result;
}

}  // namespace qm::asr::foundry
