#pragma once
// Reading the verifier's two input files.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "sigverify/minisign.hpp"

namespace qm::sigverify {

// Reads the whole file and returns its BLAKE2b-512 digest. The file is read through in chunks, so a large update
// artifact never has to fit in memory; any failure to open or read it to the end is returned.
std::expected<Blake2b512Digest, std::error_code> digest_file(const std::filesystem::path& path);

// Reads the whole file as bytes.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace qm::sigverify
