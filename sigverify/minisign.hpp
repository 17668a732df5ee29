#pragma once
// Reading and checking minisign public keys and signatures (Ed25519 over a BLAKE2b-512 digest).
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm::sigverify {

// What can go wrong while reading or checking minisign data. Each has one fixed text (see verifier_text).
enum class VerifierError {
    InvalidEncoding,       // bad base64, wrong length, missing line, trusted comment without its prefix
    UnsupportedAlgorithm,  // algorithm tag we do not know
    UnexpectedKeyId,       // signature made with another key
    UnexpectedAlgorithm,   // legacy signature where only the hashed form is accepted
    InvalidSignature,      // a signature does not verify
};

std::string_view verifier_text(VerifierError error);

using KeyId = std::array<std::uint8_t, 8>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;

enum class SignatureAlgorithm {
    Legacy,    // "Ed": Ed25519 over the file itself
    Prehashed  // "ED": Ed25519 over the BLAKE2b-512 digest of the file
};

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};

    // Decodes the key line of a minisign public-key file, taken exactly as given (nothing is trimmed).
    static std::expected<PublicKey, VerifierError> decode(std::string_view base64_line);
    // Decodes a whole public-key file given as base64 text (the form an updater configuration holds): the file's
    // untrusted comment line, then its key line.
    static std::expected<PublicKey, VerifierError> decode_file_base64(std::string_view base64_file);
};

// Decodes standard base64 text of any length (surrounding white space ignored) into its bytes.
std::expected<std::string, VerifierError> decode_base64_text(std::string_view base64);

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId key_id{};
    Ed25519Signature signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    Ed25519Signature global_signature{};

    // Decodes the text of a minisign signature file. The caller trims the surrounding white space; lines end at a
    // line feed, a carriage return before it is dropped, and lines after the fourth are ignored.
    static std::expected<Signature, VerifierError> decode(std::string_view text);
};

// Checks a signature against the digest of the file. Only the hashed form is accepted; the checks run in a fixed
// order: key identifier, algorithm, signature over the digest, global signature over signature and trusted comment.
std::expected<void, VerifierError> verify_prehashed(const PublicKey& key, const Signature& signature,
                                                    const Blake2b512Digest& file_digest);

// Makes libsodium ready; safe to call more than once. Returns false when the library cannot start.
bool init_crypto();

}  // namespace qm::sigverify
