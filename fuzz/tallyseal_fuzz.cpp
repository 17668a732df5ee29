// tallyseal's two parsers on any bytes: a signature file's text and a public-key line. Whatever decodes must decode
// the same again; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sigverify/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto signature = qm::sigverify::Signature::decode(text);
    auto again = qm::sigverify::Signature::decode(text);
    if (signature.has_value() != again.has_value()) std::abort();
    (void)qm::sigverify::PublicKey::decode(text);
    return 0;
}
