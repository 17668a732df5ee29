#include "remote_server/certificate.hpp"

#include "core/error.hpp"
#include "remote_server/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/rand.h>

#include <arpa/inet.h>

#include <set>

#include "core/atomic_file.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"

namespace qm::remote {

namespace {

constexpr const char* kSubjectCommonName = "青禾智语输入法 Remote Input";
constexpr const char* kSubjectOrganization = "青禾智语输入法";

std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    std::string out;
    while (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
        code = ERR_get_error();
    }
    return out.empty() ? std::string("unknown error") : out;
}

struct X509Deleter { void operator()(X509* x) const { X509_free(x); } };
struct PkeyDeleter { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct NamesDeleter { void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); } };
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The name as a subject alternative name: an address when it parses as one, else an ASCII DNS name.
GENERAL_NAME* alt_name(const std::string& name) {
    unsigned char raw[16];
    int length = 0;
    if (inet_pton(AF_INET, name.c_str(), raw) == 1)
        length = 4;
    else if (inet_pton(AF_INET6, name.c_str(), raw) == 1)
        length = 16;
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!gn) return nullptr;
    if (length > 0) {
        ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
        if (!ip || !ASN1_OCTET_STRING_set(ip, raw, length)) {
            ASN1_OCTET_STRING_free(ip);
            GENERAL_NAME_free(gn);
            return nullptr;
        }
        GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
        return gn;
    }
    for (unsigned char ch : name)
        if (ch >= 0x80 || ch < 0x21) {
            GENERAL_NAME_free(gn);
            return nullptr;
        }
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (!dns || !ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()))) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(gn);
        return nullptr;
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    return gn;
}

bool add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

std::string der_of(X509* cert) {
    int length = i2d_X509(cert, nullptr);
    if (length <= 0) return {};
    std::string out(static_cast<std::size_t>(length), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(cert, &p);
    return out;
}

std::string pkcs8_der_of(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    if (!info) return {};
    int length = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    std::string out;
    if (length > 0) {
        out.resize(static_cast<std::size_t>(length));
        auto* p = reinterpret_cast<unsigned char*>(out.data());
        i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    }
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

X509Ptr parse_cert(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
    return cert;
}

PkeyPtr parse_key(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (!info) return nullptr;
    PkeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
}

std::string names_file_text(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += '\n';
        out += names[i];
    }
    return out;
}

std::set<std::string> names_in_file(const std::string& text) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        out.insert(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"' + names[i] + '"';
    }
    return out + "]";
}

}  // namespace

TextResult<CertificatePair> make_remote_cert(const std::vector<std::string>& names) {
    ERR_clear_error();
    X509Ptr cert(X509_new());
    if (!cert) return std::unexpected("certificate parameters: " + openssl_error_text());
    std::unique_ptr<GENERAL_NAMES, NamesDeleter> alt(sk_GENERAL_NAME_new_null());
    for (const auto& name : names) {
        GENERAL_NAME* gn = alt_name(name);
        if (!gn) return std::unexpected("certificate parameters: invalid name " + name);
        sk_GENERAL_NAME_push(alt.get(), gn);
    }
    X509_set_version(cert.get(), 2);
    // A positive random serial of 16 bytes.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return std::unexpected("certificate parameters: " + openssl_error_text());
    serial[0] &= 0x7f;
    serial[0] |= 0x01;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ASN1_INTEGER* serial_number = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    BN_free(bn);
    if (!serial_number) return std::unexpected("certificate parameters: " + openssl_error_text());
    X509_set_serialNumber(cert.get(), serial_number);
    ASN1_INTEGER_free(serial_number);

    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (!X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(kSubjectCommonName), -1, -1, 0) ||
        !X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(kSubjectOrganization), -1, -1, 0) ||
        !X509_set_issuer_name(cert.get(), subject))
        return std::unexpected("certificate parameters: " + openssl_error_text());
    if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") ||
        !ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z"))
        return std::unexpected("certificate parameters: " + openssl_error_text());
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
        !add_extension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
        !add_extension(cert.get(), NID_ext_key_usage, "serverAuth"))
        return std::unexpected("certificate parameters: " + openssl_error_text());

    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected("certificate key pair: " + openssl_error_text());
    if (!X509_set_pubkey(cert.get(), key.get())) return std::unexpected("certificate key pair: " + openssl_error_text());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return std::unexpected("certificate self-signing: " + openssl_error_text());
    CertificatePair pair{der_of(cert.get()), pkcs8_der_of(key.get())};
    if (pair.cert_der.empty() || pair.key_der.empty())
        return std::unexpected("certificate self-signing: " + openssl_error_text());
    return pair;
}

bool certificate_matches_key(const CertificatePair& pair) {
    ERR_clear_error();
    X509Ptr cert = parse_cert(pair.cert_der);
    PkeyPtr key = parse_key(pair.key_der);
    const bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    return ok;
}

TextResult<CertificatePair> load_or_create_remote_cert(const std::optional<std::filesystem::path>& folder,
                                                       const std::vector<std::string>& names) {
    if (folder) {
        auto cert = read_file_bytes(*folder / std::string(kCertFileName));
        auto key = read_file_bytes(*folder / std::string(kKeyFileName));
        auto listed = read_file_bytes(*folder / std::string(kCertNamesFileName));
        if (cert && key && listed && utf::is_valid_utf8(*listed)) {
            const auto stored = names_in_file(*listed);
            bool covered = true;
            for (const auto& name : names) covered = covered && stored.contains(name);
            if (covered) {
                CertificatePair pair{std::move(*cert), std::move(*key)};
                if (certificate_matches_key(pair)) {
                    log::info("[remote-input] reusing persisted self-signed server cert");
                    return pair;
                }
                log::warn("[remote-input] persisted server cert is unusable; making a new one");
            }
        }
    }
    auto made = make_remote_cert(names);
    if (!made) return made;
    if (folder) {
        // Each file through the atomic writer, the name list last: a start interrupted midway finds no list that
        // vouches for a half-written pair.
        (void)write_file_atomically(*folder / std::string(kCertFileName), made->cert_der);
        (void)write_file_atomically(*folder / std::string(kKeyFileName), made->key_der, 0600);
        (void)write_file_atomically(*folder / std::string(kCertNamesFileName), names_file_text(names));
        log::info("[remote-input] generated new self-signed server cert (SAN={})", quoted_list(names));
    }
    return made;
}

TextResult<std::shared_ptr<TlsConfig>> build_remote_tls_config(const CertificatePair& pair) {
    ERR_clear_error();
    auto config = std::make_shared<TlsConfig>();
    SSL_CTX* ctx = config->context.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return std::unexpected("tls protocol: " + openssl_error_text());
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    X509Ptr cert = parse_cert(pair.cert_der);
    if (!cert) return std::unexpected("tls cert: " + openssl_error_text());
    PkeyPtr key = parse_key(pair.key_der);
    if (!key) return std::unexpected("tls cert: " + openssl_error_text());
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        return std::unexpected("tls cert: " + openssl_error_text());
    return config;
}

}  // namespace qm::remote
