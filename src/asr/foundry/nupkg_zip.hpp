#pragma once
// The runtime packages (NuGet packages, ZIP archives) unpacked with the shared ZIP entry reader: every entry must be
// stored or deflated (anything else refuses the package), and the selected entries are streamed to files, each
// checked against its size and CRC-32.
#include <cstdio>
#include <filesystem>

#include "core/error.hpp"

namespace qm::asr::foundry {

// The package's win-x64 native DLLs ("runtimes/win-x64/native/...dll", case-sensitive) written flat into `dest`;
// answers how many. Errors: "open nupkg zip", "read zip entry", "create <file>", "write <file>", each over its cause.
Result<std::size_t> extract_nupkg_native_dlls(std::FILE* package, const std::filesystem::path& dest);
// Opens the package file ("read <path>") and extracts it.
Result<std::size_t> extract_runtime_package(const std::filesystem::path& package, const std::filesystem::path& dest);

}  // namespace qm::asr::foundry
