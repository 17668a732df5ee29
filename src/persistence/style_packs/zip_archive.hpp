#pragma once
// ZIP archives: the one reader of their central directory; a reader that takes the named entries of an archive
// into memory under size caps (so a small archive that inflates to gigabytes is stopped while it streams), as the
// style packs use it; a reader that streams one entry at a time to a file (the speech runtime's packages); and a
// writer of deflated regular-file entries. Entry names are UTF-8 in both directions: names flagged as UTF-8 are read
// as such, all others as code page 437, as the ZIP format defines.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qm::stylepacks {

struct ZipLimits {
    std::uint64_t max_archive_bytes = (64u << 20) + (1u << 20);  // the archive file itself
    std::uint64_t max_entry_bytes = 16u << 20;                   // one entry, uncompressed
    std::uint64_t max_total_bytes = 64u << 20;                   // all entries, uncompressed
    std::uint64_t max_ratio = 200;                               // uncompressed total / archive size
    std::uint64_t ratio_floor_bytes = 1u << 20;                  // the ratio is checked above this total only
};

struct ZipEntry {
    std::string name;
    std::string data;
    bool encrypted = false;                 // not opened: counts as missing
    std::optional<std::string> read_error;  // the data could not be read whole (checksum, damaged data)
};

enum class ZipFailure : std::uint8_t {
    OpenFile,     // the file cannot be opened for reading
    NotReadable,  // not a ZIP archive we read: a damaged or truncated directory, a symbolic link or duplicate
                  // entry name, or an archive larger than the cap
    EntryTooLarge,  // an entry, the total or the compression ratio went over its cap while reading `entry`
};

struct ZipReadError {
    ZipFailure kind;
    std::string entry;   // the entry being read (EntryTooLarge)
    std::string detail;  // for the log: what the archive library or the cap said
};

// Reads the regular-file entries whose names are in `wanted` (compared with the names as stored, decoded from
// UTF-8 or code page 437 and otherwise unchanged: a "\" is not a folder separator); every other entry is left
// unread, whatever its size, method or state. The caps apply to what is read. A wanted entry that cannot be read
// (an unknown method, damaged data, a checksum) comes back with its read_error; the archive as a whole is refused
// only for what its directory shows (damaged, a link, a duplicate name, over the size cap). Blocking.
std::expected<std::vector<ZipEntry>, ZipReadError> read_zip_entries(const std::filesystem::path& path,
                                                                    const std::vector<std::string>& wanted,
                                                                    const ZipLimits& limits = {});

// One record of an archive's central directory, 64-bit sizes and offset already applied.
struct ZipDirectoryEntry {
    std::string name;         // decoded: UTF-8 when the entry says so, code page 437 otherwise
    std::string stored_name;  // the name's bytes as stored
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;    // uncompressed, as declared
    std::uint64_t offset = 0;  // of the local header
    bool encrypted = false;
    bool directory = false;
    bool link = false;
    std::uint64_t record_offset = 0;  // of its central directory record
    std::size_t name_length = 0, extra_length = 0;
};

// An archive read an entry at a time, each entry's data streamed out and checked against its declared size and
// CRC-32. Only stored and deflated entries are read. Offsets and sizes come from outside and are checked against
// the file. The file descriptor is the caller's and stays open while the reader is used.
class ZipEntryReader {
public:
    // Reads the central directory. Error: what makes the file no readable archive.
    static TextResult<ZipEntryReader> open(int fd);

    const std::vector<ZipDirectoryEntry>& entries() const { return entries_; }
    // Checks that the entry can be read (not encrypted, stored or deflated, a sound local header) and answers the
    // offset of its data. Error text for another method: "unsupported compression method <n>".
    TextResult<std::uint64_t> data_offset(const ZipDirectoryEntry& entry) const;
    // Streams the entry's uncompressed data, from `data_at` (the answer of data_offset), to `out`; an entry that
    // declares more than `max_bytes` is refused before anything is written.
    TextStatus copy_entry(const ZipDirectoryEntry& entry, std::uint64_t data_at, std::FILE* out,
                          std::uint64_t max_bytes) const;

private:
    ZipEntryReader(int fd, std::uint64_t file_size, std::vector<ZipDirectoryEntry> entries)
        : fd_(fd), file_size_(file_size), entries_(std::move(entries)) {}
    int fd_;
    std::uint64_t file_size_;
    std::vector<ZipDirectoryEntry> entries_;
};

// Writes a ZIP file of deflated (level 6) regular-file entries, mode 0644, all with one modification time.
class ZipWriter {
public:
    ZipWriter();
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Creates (or truncates) the file; false when it cannot be created.
    bool create(const std::filesystem::path& path, std::chrono::system_clock::time_point mtime);
    // Starts an entry of `size` bytes; false when the header cannot be written.
    bool begin_entry(std::string_view name, std::uint64_t size);
    bool write(std::string_view bytes);
    // Writes the central directory and closes the file; false on failure. The destructor closes an unfinished
    // archive with what was written, silently.
    bool finish();
    std::string last_error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::stylepacks
