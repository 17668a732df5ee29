#pragma once
// ZIP archives as the style packs move them: a reader that takes the named entries of an archive into memory under
// size caps (so a small archive that inflates to gigabytes is stopped while it streams), and a writer of deflated
// regular-file entries. Entry names are UTF-8 in both directions: names flagged as UTF-8 are read as such, all
// others as code page 437, as the ZIP format defines.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
