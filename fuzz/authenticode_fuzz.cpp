// The Authenticode verifier on mutated PE files: headers, certificate table, PKCS#7 and time stamps from outside.
#include <cstddef>
#include <cstdint>

#include "platform/authenticode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qm::platform::CodeSigningPolicy policy = [] {
        qm::platform::CodeSigningPolicy p;
        p.publisher = "Microsoft Corporation";
        return p;
    }();
    (void)qm::platform::verify_authenticode(std::span<const std::uint8_t>(data, size), policy);
    return 0;
}
