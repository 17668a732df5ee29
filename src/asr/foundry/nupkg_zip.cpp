#include "asr/foundry/nupkg_zip.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "persistence/style_packs/zip_archive.hpp"

namespace qm::asr::foundry {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxEntryBytes = 4ull << 30;  // what a ZIP without its 64-bit extension can declare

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

Result<std::size_t> extract_nupkg_native_dlls(std::FILE* package, const fs::path& dest) {
    static constexpr std::string_view kPrefix = "runtimes/win-x64/native/";
    static constexpr std::string_view kSuffix = ".dll";
    auto reader = stylepacks::ZipEntryReader::open(fileno(package));
    if (!reader) return fail(Error(reader.error()).context("open nupkg zip"));
    std::size_t count = 0;
    for (const auto& entry : reader->entries()) {
        auto data_at = reader->data_offset(entry);
        if (!data_at) return fail(Error(data_at.error()).context("read zip entry"));
        // The name's bytes as stored, compared case-sensitively.
        const std::string& name = entry.stored_name;
        if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
        auto flat = flat_name(name);
        if (!flat) return fail(Error(fmt::format("unsafe entry name {}", name)).context("read zip entry"));
        if (flat->empty()) continue;
        const fs::path target = dest / *flat;
        std::FILE* out = std::fopen(target.c_str(), "wbe");
        if (!out)
            return fail(fmt::format("create {}", target.string()), std::error_code(errno, std::generic_category()));
        auto copied = reader->copy_entry(entry, *data_at, out, kMaxEntryBytes);
        const bool closed = std::fclose(out) == 0;
        if (!copied) return fail(Error(copied.error()).context(fmt::format("write {}", target.string())));
        if (!closed)
            return fail(fmt::format("write {}", target.string()), std::error_code(errno, std::generic_category()));
        ++count;
    }
    return count;
}

Result<std::size_t> extract_runtime_package(const fs::path& package, const fs::path& dest) {
    std::FILE* f = std::fopen(package.c_str(), "rbe");
    if (!f) return fail(fmt::format("read {}", package.string()), std::error_code(errno, std::generic_category()));
    auto result = extract_nupkg_native_dlls(f, dest);
    std::fclose(f);
    return result;
}

}  // namespace qm::asr::foundry
