#pragma once
// The phone server's self-signed certificate: three files in the application data folder ("remote-cert-v4.der",
// "remote-key-v4.der" and the name list "remote-cert-sans-v4.txt"), reused while their names cover the machine's
// names and the pair is sound, else made anew (ECDSA P-256, self-signed, one name per subject alternative name);
// and the TLS server configuration built from it (TLS 1.3 and 1.2, no client certificate, no ALPN).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qm::remote {

inline constexpr std::string_view kCertFileName = "remote-cert-v4.der";
inline constexpr std::string_view kKeyFileName = "remote-key-v4.der";
inline constexpr std::string_view kCertNamesFileName = "remote-cert-sans-v4.txt";

struct CertificatePair {
    std::string cert_der;  // X.509, DER
    std::string key_der;   // PKCS#8, DER
};

// Error texts are the failed step's prefix followed by the library's text.
TextResult<CertificatePair> load_or_create_remote_cert(const std::optional<std::filesystem::path>& folder,
                                                       const std::vector<std::string>& names);

// A new certificate for the names (no files touched).
TextResult<CertificatePair> make_remote_cert(const std::vector<std::string>& names);

// True when the certificate parses and belongs to the key.
bool certificate_matches_key(const CertificatePair& pair);

// The TLS server configuration (opaque here; the server reaches it through tls_context.hpp).
struct TlsConfig;
// Errors "tls protocol: {}" or "tls cert: {}".
TextResult<std::shared_ptr<TlsConfig>> build_remote_tls_config(const CertificatePair& pair);

}  // namespace qm::remote
