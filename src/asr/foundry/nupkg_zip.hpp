#pragma once
// A reader of ZIP archives (the format of NuGet packages) for the runtime packages: the central directory in its
// order, entries stored or deflated (anything else is refused), each entry's data streamed to a file and checked
// against its size and CRC-32. Offsets and sizes come from outside and are checked against the file.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qm::asr::foundry {

struct ZipEntryInfo {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t header_at = 0;  // the local header
};

class ZipReader {
public:
    // Reads the central directory. Error: what makes the file no readable archive.
    static Result<std::unique_ptr<ZipReader>> open(std::FILE* file);
    ~ZipReader() = default;

    const std::vector<ZipEntryInfo>& entries() const { return entries_; }
    // Checks that the entry can be read (not encrypted, a supported method, a sound local header) and answers the
    // offset of its data. Error text for an unsupported method: "unsupported compression method <n>".
    Result<std::uint64_t> open_entry(const ZipEntryInfo& entry) const;
    // Streams the entry's uncompressed data to `out`, checking its size and CRC-32.
    Status copy_entry(const ZipEntryInfo& entry, std::uint64_t data_at, std::FILE* out) const;

private:
    explicit ZipReader(std::FILE* file) : file_(file) {}
    std::FILE* file_;
    std::uint64_t file_size_ = 0;
    std::vector<ZipEntryInfo> entries_;
};

// The package's win-x64 native DLLs ("runtimes/win-x64/native/...dll", case-sensitive) written flat into `dest`;
// answers how many. Errors: "open nupkg zip", "read zip entry", "create <file>", "write <file>", each over its cause.
Result<std::size_t> extract_nupkg_native_dlls(std::FILE* package, const std::filesystem::path& dest);
// Opens the package file ("read <path>") and extracts it.
Result<std::size_t> extract_runtime_package(const std::filesystem::path& package, const std::filesystem::path& dest);

}  // namespace qm::asr::foundry
