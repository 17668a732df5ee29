#include "platform/authenticode.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include "core/error.hpp"

namespace qm::platform {

namespace {

using Bytes = std::span<const std::uint8_t>;
std::unexpected<std::string> refuse(std::string reason) { return std::unexpected(std::move(reason)); }

// The newest OpenSSL error as text, or the fallback; the queue is emptied.
std::string openssl_reason(std::string_view fallback) {
    unsigned long code = ERR_peek_last_error();
    std::string out(fallback);
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        out += " (";
        out += buf;
        out += ")";
    }
    ERR_clear_error();
    return out;
}

struct Deleter {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(TS_VERIFY_CTX* p) const { TS_VERIFY_CTX_free(p); }
    void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter>;

std::uint16_t u16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t u32(Bytes b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// True when [at, at + len) lies inside a buffer of `size` bytes (no overflow).
bool fits(std::size_t size, std::uint64_t at, std::uint64_t len) { return at <= size && len <= size - at; }

// Where the parts of a PE file that the image digest skips lie.
struct PeLayout {
    std::size_t checksum_at = 0;   // 4 bytes
    std::size_t cert_entry_at = 0; // 8 bytes: the certificate table's data-directory entry
    std::size_t table_at = 0;      // the certificate table (file offset)
    std::size_t table_len = 0;
};

TextResult<PeLayout> parse_pe(Bytes f) {
    if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') return refuse("not a PE file");
    const std::uint32_t pe = u32(f, 0x3C);
    if (!fits(f.size(), pe, 24) || std::memcmp(f.data() + pe, "PE\0\0", 4) != 0) return refuse("not a PE file");
    const std::size_t coff = pe + 4;
    const std::uint16_t optional_size = u16(f, coff + 16);
    const std::size_t opt = coff + 20;
    if (!fits(f.size(), opt, optional_size) || optional_size < 2) return refuse("truncated PE optional header");
    std::size_t dirs_at = 0, count_at = 0;
    switch (u16(f, opt)) {
        case 0x10b: dirs_at = 96, count_at = 92; break;   // PE32
        case 0x20b: dirs_at = 112, count_at = 108; break; // PE32+
        default: return refuse("unknown PE optional header");
    }
    if (optional_size < dirs_at + 5 * 8) return refuse("PE file has no certificate table entry");
    if (u32(f, opt + count_at) < 5) return refuse("PE file has no certificate table entry");
    PeLayout l;
    l.checksum_at = opt + 64;
    l.cert_entry_at = opt + dirs_at + 4 * 8;
    const std::uint32_t table_at = u32(f, l.cert_entry_at);
    const std::uint32_t table_len = u32(f, l.cert_entry_at + 4);
    if (table_at == 0 || table_len == 0) return refuse("file is not signed");
    if (table_at < opt + optional_size || !fits(f.size(), table_at, table_len))
        return refuse("certificate table outside the file");
    // Nothing may follow the table: bytes there would be covered by no digest.
    if (static_cast<std::uint64_t>(table_at) + table_len != f.size())
        return refuse("data after the certificate table");
    l.table_at = table_at;
    l.table_len = table_len;
    return l;
}

// The PKCS#7 bytes of the first certificate of the table.
TextResult<Bytes> first_signature(Bytes f, const PeLayout& l) {
    if (l.table_len < 8) return refuse("certificate table too short");
    const std::uint32_t len = u32(f, l.table_at);
    const std::uint16_t revision = u16(f, l.table_at + 4);
    const std::uint16_t type = u16(f, l.table_at + 6);
    if (len < 8 || len > l.table_len) return refuse("damaged certificate table");
    if (revision != 0x0200 || type != 0x0002) return refuse("certificate table holds no PKCS#7 signature");
    return f.subspan(l.table_at + 8, len - 8);
}

// A DER element: its tag, its content and the whole encoding.
struct Der {
    std::uint8_t tag = 0;
    Bytes content;
    Bytes whole;
};

// Reads the element at the front of `in` (definite lengths only) and moves `in` past it.
std::optional<Der> der_next(Bytes& in) {
    if (in.size() < 2) return std::nullopt;
    Der d;
    d.tag = in[0];
    std::size_t len = in[1], head = 2;
    if (len & 0x80) {
        const std::size_t n = len & 0x7f;
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
        head += n;
    }
    if (len > in.size() - head) return std::nullopt;
    d.content = in.subspan(head, len);
    d.whole = in.subspan(0, head + len);
    in = in.subspan(head + len);
    return d;
}

// The content of the element at the front of `in` when it has the tag; `in` moves past it.
std::optional<Bytes> der_take(Bytes& in, std::uint8_t tag) {
    auto d = der_next(in);
    if (!d || d->tag != tag) return std::nullopt;
    return d->content;
}

bool bytes_equal(Bytes a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

constexpr std::array<std::uint8_t, 10> kPeImageDataOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0F};
constexpr std::array<std::uint8_t, 9> kSha256Oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr std::array<std::uint8_t, 9> kSha384Oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
constexpr std::array<std::uint8_t, 9> kSha512Oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};

struct IndirectData {
    Bytes signed_content;  // the content octets of the outer SEQUENCE: what the signature's digest covers
    const EVP_MD* md = nullptr;
    std::string md_name;
    Bytes digest;
};

// SpcIndirectDataContent ::= SEQUENCE { data SEQUENCE { type OID, value ANY }, messageDigest DigestInfo }
TextResult<IndirectData> parse_indirect_data(Bytes encoded) {
    auto outer = der_next(encoded);
    if (!outer || outer->tag != 0x30 || !encoded.empty()) return refuse("damaged signed content");
    IndirectData out;
    out.signed_content = outer->content;
    Bytes body = outer->content;
    auto data = der_take(body, 0x30);
    auto digest_info = der_take(body, 0x30);
    if (!data || !digest_info) return refuse("damaged signed content");
    auto type = der_take(*data, 0x06);
    if (!type || !bytes_equal(*type, kPeImageDataOid)) return refuse("signature is not for a PE image");
    auto alg = der_take(*digest_info, 0x30);
    auto value = der_take(*digest_info, 0x04);
    if (!alg || !value) return refuse("damaged signed content");
    auto oid = der_take(*alg, 0x06);
    if (!oid) return refuse("damaged signed content");
    if (bytes_equal(*oid, kSha256Oid)) out.md = EVP_sha256(), out.md_name = "sha256";
    else if (bytes_equal(*oid, kSha384Oid)) out.md = EVP_sha384(), out.md_name = "sha384";
    else if (bytes_equal(*oid, kSha512Oid)) out.md = EVP_sha512(), out.md_name = "sha512";
    else return refuse("unsupported image digest algorithm");
    out.digest = *value;
    return out;
}

// The image digest: the file up to the certificate table, without the checksum and the table's directory entry.
TextResult<std::vector<std::uint8_t>> image_digest(Bytes f, const PeLayout& l, const EVP_MD* md) {
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return refuse(openssl_reason("digest failed"));
    const std::array<std::pair<std::size_t, std::size_t>, 3> ranges = {{
        {0, l.checksum_at},
        {l.checksum_at + 4, l.cert_entry_at},
        {l.cert_entry_at + 8, l.table_at},
    }};
    for (auto [from, to] : ranges) {
        if (to < from || to > f.size()) return refuse("damaged PE headers");
        if (EVP_DigestUpdate(ctx.get(), f.data() + from, to - from) != 1)
            return refuse(openssl_reason("digest failed"));
    }
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) return refuse(openssl_reason("digest failed"));
    out.resize(len);
    return out;
}

TextResult<Owned<X509_STORE>> store_of(const std::string& pem) {
    Owned<X509_STORE> store(X509_STORE_new());
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!store || !bio) return refuse("out of memory");
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        const int added = X509_STORE_add_cert(store.get(), cert);
        X509_free(cert);
        if (added != 1) return refuse(openssl_reason("cannot use a trusted root"));
        ++count;
    }
    ERR_clear_error();  // the end of the PEM text reads as an error
    if (count == 0) return refuse("no trusted code-signing root is configured");
    return store;
}

std::string common_name(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0) return {};
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (len < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

// The RFC 3161 time-stamp token among the signer's unsigned attributes, or null.
const ASN1_TYPE* timestamp_attribute(PKCS7_SIGNER_INFO* si) {
    Owned<ASN1_OBJECT> oid(OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1));
    if (!oid || !si->unauth_attr) return nullptr;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
        X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
        if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attr), oid.get()) == 0) return X509_ATTRIBUTE_get0_type(attr, 0);
    }
    return nullptr;
}

// Verifies the time stamp over the signer's signature value and answers its time.
TextResult<std::chrono::system_clock::time_point> verify_timestamp(const ASN1_TYPE* attr, PKCS7_SIGNER_INFO* si,
                                                                   const std::string& roots) {
    if (!attr || attr->type != V_ASN1_SEQUENCE) return refuse("damaged time stamp");
    const unsigned char* p = attr->value.sequence->data;
    Owned<PKCS7> token(d2i_PKCS7(nullptr, &p, attr->value.sequence->length));
    if (!token) return refuse(openssl_reason("damaged time stamp"));
    Owned<TS_TST_INFO> info(PKCS7_to_TS_TST_INFO(token.get()));
    if (!info) return refuse(openssl_reason("damaged time stamp"));
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
    X509_ALGOR* algo = TS_MSG_IMPRINT_get_algo(imprint);
    const EVP_MD* md = algo ? EVP_get_digestbyobj(algo->algorithm) : nullptr;
    if (!md) return refuse("unsupported time-stamp digest");
    unsigned char* expected = static_cast<unsigned char*>(OPENSSL_malloc(EVP_MAX_MD_SIZE));
    unsigned expected_len = 0;
    if (!expected || EVP_Digest(si->enc_digest->data, static_cast<std::size_t>(si->enc_digest->length), expected,
                                &expected_len, md, nullptr) != 1) {
        OPENSSL_free(expected);
        return refuse(openssl_reason("digest failed"));
    }
    auto store = store_of(roots);
    if (!store) {
        OPENSSL_free(expected);
        return std::unexpected(store.error());
    }
    Owned<TS_VERIFY_CTX> ctx(TS_VERIFY_CTX_new());
    if (!ctx) {
        OPENSSL_free(expected);
        return refuse("out of memory");
    }
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_IMPRINT);
    TS_VERIFY_CTX_set_store(ctx.get(), store.value().release());  // the context owns both from here
    TS_VERIFY_CTX_set_imprint(ctx.get(), expected, expected_len);
    if (TS_RESP_verify_token(ctx.get(), token.get()) != 1) return refuse(openssl_reason("time stamp does not verify"));
    std::tm tm{};
    if (ASN1_TIME_to_tm(TS_TST_INFO_get_time(info.get()), &tm) != 1) return refuse("damaged time-stamp time");
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TextStatus verify_chain(X509* signer, STACK_OF(X509) * extra, const CodeSigningPolicy& policy,
                        std::chrono::system_clock::time_point at) {
    auto store = store_of(policy.trusted_roots_pem);
    if (!store) return std::unexpected(store.error());
    Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store->get(), signer, extra) != 1) return refuse("out of memory");
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), std::chrono::system_clock::to_time_t(at));
    if (X509_verify_cert(ctx.get()) != 1) {
        const int err = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        return refuse(std::string("signer certificate not trusted: ") + X509_verify_cert_error_string(err));
    }
    if (!(X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
        return refuse("signer certificate is not for code signing");
    return {};
}

}  // namespace

TextResult<AuthenticodeSignature> verify_authenticode(std::span<const std::uint8_t> file,
                                                      const CodeSigningPolicy& policy) {
    ERR_clear_error();
    auto layout = parse_pe(file);
    if (!layout) return std::unexpected(layout.error());
    auto der = first_signature(file, *layout);
    if (!der) return std::unexpected(der.error());
    if (der->size() > static_cast<std::size_t>(INT32_MAX)) return refuse("signature too large");
    const unsigned char* p = der->data();
    Owned<PKCS7> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der->size())));
    if (!p7) return refuse(openssl_reason("damaged PKCS#7 signature"));
    if (!PKCS7_type_is_signed(p7.get()) || !p7->d.sign || !p7->d.sign->contents)
        return refuse("signature is not PKCS#7 SignedData");
    PKCS7* inner = p7->d.sign->contents;
    Owned<ASN1_OBJECT> indirect(OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1));
    if (!inner->type || OBJ_cmp(inner->type, indirect.get()) != 0 || !inner->d.other ||
        inner->d.other->type != V_ASN1_SEQUENCE || !inner->d.other->value.sequence)
        return refuse("signature holds no Authenticode content");
    const ASN1_STRING* seq = inner->d.other->value.sequence;
    auto data = parse_indirect_data(Bytes(seq->data, static_cast<std::size_t>(seq->length)));
    if (!data) return std::unexpected(data.error());

    auto digest = image_digest(file, *layout, data->md);
    if (!digest) return std::unexpected(digest.error());
    if (!bytes_equal(data->digest, *digest)) return refuse("image digest mismatch: the file was changed after signing");

    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return refuse("signature must have exactly one signer");
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    if (!si->auth_attr || sk_X509_ATTRIBUTE_num(si->auth_attr) == 0)
        return refuse("signature has no signed attributes");

    // The signed content is read through a buffer BIO: PKCS7_verify copies a memory BIO it is given into one of its
    // own, which it leaves allocated when the signature's data cannot be set up (OpenSSL 3.0), so a malformed file
    // would leak on every check.
    Owned<BIO> content(BIO_new_mem_buf(data->signed_content.data(), static_cast<int>(data->signed_content.size())));
    Owned<BIO> buffered(BIO_new(BIO_f_buffer()));
    if (!content || !buffered) return refuse("out of memory");
    BIO_push(buffered.get(), content.get());
    const int verified = PKCS7_verify(p7.get(), nullptr, nullptr, buffered.get(), nullptr, PKCS7_NOVERIFY);
    BIO_pop(buffered.get());
    if (verified != 1) return refuse(openssl_reason("signature does not verify"));
    Owned<STACK_OF(X509)> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) != 1) return refuse(openssl_reason("signer certificate missing"));
    X509* signer = sk_X509_value(signers.get(), 0);

    AuthenticodeSignature out;
    out.signer = common_name(signer);
    out.digest = data->md_name;
    std::chrono::system_clock::time_point at = policy.at.value_or(std::chrono::system_clock::now());
    if (const ASN1_TYPE* ts = timestamp_attribute(si)) {
        auto when = verify_timestamp(ts, si, policy.trusted_roots_pem);
        if (!when) return std::unexpected(when.error());
        out.timestamp = *when;
        at = *when;
    }
    if (auto chained = verify_chain(signer, p7->d.sign->cert, policy, at); !chained)
        return std::unexpected(chained.error());
    if (!policy.publisher.empty() && out.signer != policy.publisher)
        return refuse("signed by \"" + out.signer + "\", not by \"" + policy.publisher + "\"");
    return out;
}

TextResult<AuthenticodeSignature> verify_authenticode_file(const std::filesystem::path& path,
                                                           const CodeSigningPolicy& policy) {
    // The file is mapped, not copied: libraries of tens of megabytes are read once, by the digest.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse("read " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse("read " + path.string() + ": not a regular file");
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    if (size == 0) {
        ::close(fd);
        return verify_authenticode({}, policy);
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return refuse("read " + path.string() + ": " + std::strerror(errno));
    auto verdict =
        verify_authenticode(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(mapped), size), policy);
    ::munmap(mapped, size);
    return verdict;
}

std::string configured_code_signing_roots(const std::filesystem::path& fallback) {
    std::filesystem::path file = fallback;
    if (const char* env = std::getenv("QUILLMATE_CODE_SIGNING_ROOTS"); env && *env) file = env;
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace qm::platform
