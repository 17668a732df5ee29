#pragma once
// Authenticode signatures of Windows executables and libraries (PE files), checked on every platform: the image
// digest over the file (without its checksum, its certificate-table entry and the table itself), the PKCS#7
// SignedData around it, the signer's chain to the trusted roots the caller configures, the signer's name and, when
// present, an RFC 3161 time stamp that fixes the time at which the chain must have been valid. The parser treats
// the file as hostile: every offset and length is checked against what is really there.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qm::platform {

struct CodeSigningPolicy {
    // PEM text of the certificates trusted as roots (any number, concatenated). No root: nothing verifies.
    std::string trusted_roots_pem;
    // The signer's subject common name that is accepted; empty accepts any signer that chains to a root.
    std::string publisher;
    // The time at which the chain is checked when the signature carries no time stamp; none: now.
    std::optional<std::chrono::system_clock::time_point> at;
};

struct AuthenticodeSignature {
    std::string signer;         // subject common name of the signing certificate
    std::string digest;         // "sha256", "sha384" or "sha512"
    std::optional<std::chrono::system_clock::time_point> timestamp;  // from a verified time stamp
};

// Why a file was refused: a short English reason ("not a PE file", "image digest mismatch", ...).
TextResult<AuthenticodeSignature> verify_authenticode(std::span<const std::uint8_t> file,
                                                      const CodeSigningPolicy& policy);
// Reads the file whole (error "read <path>: <reason>") and verifies it.
TextResult<AuthenticodeSignature> verify_authenticode_file(const std::filesystem::path& path,
                                                           const CodeSigningPolicy& policy);

// The trusted roots as configured: the PEM file named by QUILLMATE_CODE_SIGNING_ROOTS when set, else
// `fallback` when that file exists; empty text when neither gives one.
std::string configured_code_signing_roots(const std::filesystem::path& fallback);

}  // namespace qm::platform
