#include "minisign_tool.hpp"

#include <sodium.h>

#include <stdexcept>

#include "process_runner.hpp"
#include "support/temp_dir.hpp"

namespace qm::testsupport {

MinisignKey MinisignKey::generate(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    MinisignKey key;
    key.public_key_file = folder / "minisign.pub";
    key.secret_key_file = folder / "minisign.key";
    const auto result = run_process({QM_MINISIGN_PROGRAM, "-G", "-W", "-p", key.public_key_file.string(), "-s",
                                     key.secret_key_file.string()},
                                    folder);
    if (result.exit_code != 0) throw std::runtime_error("minisign -G failed: " + result.err);
    const auto lines = split_lines(read_text(key.public_key_file));
    if (lines.size() < 2) throw std::runtime_error("unexpected public-key file");
    key.key_line = lines[1];
    return key;
}

void MinisignKey::sign(const std::filesystem::path& artifact, const std::filesystem::path& signature_file,
                       const std::string& trusted_comment, bool legacy) const {
    std::vector<std::string> argv{QM_MINISIGN_PROGRAM, "-S"};
    if (legacy) argv.push_back("-l");
    argv.insert(argv.end(), {"-s", secret_key_file.string(), "-m", artifact.string(), "-x", signature_file.string(),
                             "-t", trusted_comment});
    const auto result = run_process(argv, signature_file.parent_path());
    if (result.exit_code != 0) throw std::runtime_error("minisign -S failed: " + result.err);
}

std::vector<std::uint8_t> base64_decode(const std::string& text) {
    std::vector<std::uint8_t> bytes(text.size());
    std::size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw std::runtime_error("bad base64 in test data: " + text);
    }
    bytes.resize(length);
    return bytes;
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string join_lines(const std::vector<std::string>& lines, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += separator;
        text += lines[i];
    }
    return text;
}

}  // namespace qm::testsupport
