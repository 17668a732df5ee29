// Style-pack archives on any bytes: the manifest reader either fails or gives a manifest that, written out and
// read again, is the same; the ZIP reader takes the same bytes as an archive file and either refuses it or gives
// entries within its caps, never worse; the entry-at-a-time reader streams every entry it accepts and writes exactly
// the declared size of each entry it reports as read whole.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "persistence/style_packs/style_pack_archive.hpp"
#include "persistence/style_packs/zip_archive.hpp"

namespace {

// The archive file of the current input, removed when the fuzzer exits.
struct ScratchFile {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qm-style-pack-fuzz-" + std::to_string(::getpid()) + ".zip");
    ~ScratchFile() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

const std::filesystem::path& scratch_file() {
    static const ScratchFile file;
    return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto manifest = qm::stylepacks::read_style_pack_archive_manifest(bytes)) {
        auto text = qm::stylepacks::encode_style_pack_manifest(*manifest);
        if (!text) std::abort();
        auto again = qm::stylepacks::read_style_pack_archive_manifest(*text);
        if (!again || *again != *manifest) std::abort();
    }
    {
        std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    qm::stylepacks::ZipLimits limits;
    limits.max_entry_bytes = 1u << 20;
    limits.max_total_bytes = 4u << 20;
    const std::vector<std::string> named{"manifest.json", "prompt.md", "examples.json", "assets/icon.png", "a\\b"};
    if (auto entries = qm::stylepacks::read_zip_entries(scratch_file(), named, limits)) {
        std::size_t total = 0;
        for (const auto& e : *entries) total += e.data.size();
        if (total > limits.max_total_bytes) std::abort();
    }
    const int fd = ::open(scratch_file().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    if (auto reader = qm::stylepacks::ZipEntryReader::open(fd)) {
        for (const auto& entry : reader->entries()) {
            auto data_at = reader->data_offset(entry);
            if (!data_at) continue;
            std::FILE* out = std::tmpfile();
            if (!out) break;
            if (reader->copy_entry(entry, *data_at, out, 1u << 20) &&
                static_cast<std::uint64_t>(std::ftell(out)) != entry.size)
                std::abort();
            std::fclose(out);
        }
    }
    ::close(fd);
    return 0;
}
