#include "sigverify/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qm::sigverify {
namespace {

constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

// Decodes standard base64 with "=" padding and nothing else on the line; the result must be exactly N bytes.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, VerifierError> decode_exact(std::string_view base64) {
    std::array<std::uint8_t, N> out{};
    std::size_t length = 0;
    // With no end pointer libsodium refuses anything left over after the encoded data (blanks included), and a
    // result longer than N does not fit the buffer, so both come back as failures.
    if (sodium_base642bin(out.data(), out.size(), base64.data(), base64.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != N) {
        return std::unexpected(VerifierError::InvalidEncoding);
    }
    return out;
}

// Splits off the next line: it ends at a line feed, and a carriage return right before the line feed is dropped.
bool next_line(std::string_view& rest, std::string_view& line) {
    if (rest.empty()) return false;
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
        line = rest;
        rest = {};
    } else {
        line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    return true;
}

}  // namespace

std::string_view verifier_text(VerifierError error) {
    switch (error) {
        case VerifierError::InvalidEncoding: return "Invalid encoding in minisign data";
        case VerifierError::UnsupportedAlgorithm:
            return "This signature algorithm is not supported by this implementation";
        case VerifierError::UnexpectedKeyId:
            return "The signature was created with a different key than the one provided";
        case VerifierError::UnexpectedAlgorithm: return "Unexpected signature algorithm";
        case VerifierError::InvalidSignature: return "The signature verification failed";
    }
    return "The signature verification failed";
}

bool init_crypto() { return sodium_init() >= 0; }

std::expected<PublicKey, VerifierError> PublicKey::decode(std::string_view base64_line) {
    auto bytes = decode_exact<kKeyBytes>(base64_line);
    if (!bytes) return std::unexpected(bytes.error());
    // "Ed" is what minisign writes; "ED" names the same Ed25519 key.
    if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) {
        return std::unexpected(VerifierError::UnsupportedAlgorithm);
    }
    PublicKey key;
    std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

std::expected<std::string, VerifierError> decode_base64_text(std::string_view base64) {
    while (!base64.empty() && (base64.front() == ' ' || base64.front() == '\n' || base64.front() == '\r' ||
                               base64.front() == '\t'))
        base64.remove_prefix(1);
    while (!base64.empty() && (base64.back() == ' ' || base64.back() == '\n' || base64.back() == '\r' ||
                               base64.back() == '\t'))
        base64.remove_suffix(1);
    std::string out(base64.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64.data(), base64.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::unexpected(VerifierError::InvalidEncoding);
    }
    out.resize(length);
    return out;
}

std::expected<PublicKey, VerifierError> PublicKey::decode_file_base64(std::string_view base64_file) {
    auto text = decode_base64_text(base64_file);
    if (!text) return std::unexpected(text.error());
    std::string_view rest = *text;
    std::string_view comment, key_line;
    if (!next_line(rest, comment) || !next_line(rest, key_line)) return std::unexpected(VerifierError::InvalidEncoding);
    return decode(key_line);
}

std::expected<Signature, VerifierError> Signature::decode(std::string_view text) {
    std::string_view rest = text;
    std::string_view untrusted_comment, signature_line, trusted_comment_line, global_line;
    if (!next_line(rest, untrusted_comment)) return std::unexpected(VerifierError::InvalidEncoding);
    if (!next_line(rest, signature_line)) return std::unexpected(VerifierError::InvalidEncoding);
    auto signature_bytes = decode_exact<kSignatureBytes>(signature_line);
    if (!signature_bytes) return std::unexpected(signature_bytes.error());
    if (!next_line(rest, trusted_comment_line) || !trusted_comment_line.starts_with(kTrustedCommentPrefix)) {
        return std::unexpected(VerifierError::InvalidEncoding);
    }
    if (!next_line(rest, global_line)) return std::unexpected(VerifierError::InvalidEncoding);
    auto global_bytes = decode_exact<64>(global_line);
    if (!global_bytes) return std::unexpected(global_bytes.error());

    Signature signature;
    const auto& b = *signature_bytes;
    if (b[0] == 'E' && b[1] == 'D') {
        signature.algorithm = SignatureAlgorithm::Prehashed;
    } else if (b[0] == 'E' && b[1] == 'd') {
        signature.algorithm = SignatureAlgorithm::Legacy;
    } else {
        return std::unexpected(VerifierError::UnsupportedAlgorithm);
    }
    std::copy_n(b.begin() + 2, signature.key_id.size(), signature.key_id.begin());
    std::copy_n(b.begin() + 10, signature.signature.size(), signature.signature.begin());
    signature.trusted_comment = std::string(trusted_comment_line.substr(kTrustedCommentPrefix.size()));
    signature.global_signature = *global_bytes;
    return signature;
}

std::expected<void, VerifierError> verify_prehashed(const PublicKey& key, const Signature& signature,
                                                    const Blake2b512Digest& file_digest) {
    if (signature.key_id != key.key_id) return std::unexpected(VerifierError::UnexpectedKeyId);
    if (signature.algorithm != SignatureAlgorithm::Prehashed) {
        return std::unexpected(VerifierError::UnexpectedAlgorithm);
    }
    if (crypto_sign_verify_detached(signature.signature.data(), file_digest.data(), file_digest.size(),
                                    key.key.data()) != 0) {
        return std::unexpected(VerifierError::InvalidSignature);
    }
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                    key.key.data()) != 0) {
        return std::unexpected(VerifierError::InvalidSignature);
    }
    return {};
}

}  // namespace qm::sigverify
