#pragma once
// Real minisign keys and signatures made during the test run, and small edits of signature files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::testsupport {

// A key pair made with `minisign -G -W` (no password) in its own folder.
struct MinisignKey {
    std::filesystem::path public_key_file;
    std::filesystem::path secret_key_file;
    std::string key_line;  // the base64 line of the public-key file, the form tallyseal takes

    static MinisignKey generate(const std::filesystem::path& folder);

    // Signs `artifact` into `signature_file`; legacy selects minisign's `-l` form (over the file itself).
    void sign(const std::filesystem::path& artifact, const std::filesystem::path& signature_file,
              const std::string& trusted_comment, bool legacy = false) const;
};

std::vector<std::uint8_t> base64_decode(const std::string& text);
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

// Splits a signature file's text at its line feeds (no line-end handling), and joins lines with a separator.
std::vector<std::string> split_lines(const std::string& text);
std::string join_lines(const std::vector<std::string>& lines, const std::string& separator);

}  // namespace qm::testsupport
