// The image decoders on any bytes, as outside images reach them (case images, the X clipboard): whatever decodes
// has the size its header gives and a whole RGBA buffer; nothing is decoded past the limits. The seeds include a
// JPEG that broke the former decoder and PNG files that inflate far beyond their size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "image/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    qm::image::DecodeLimits limits;
    limits.max_decoded_bytes = 16u << 20;
    limits.max_pixels = 2'000'000;
    auto dims = qm::image::read_dimensions(bytes);
    auto decoded = qm::image::decode_rgba(bytes, limits);
    if (!decoded) return 0;
    if (!dims || dims->width != decoded->width || dims->height != decoded->height) std::abort();
    if (decoded->pixels.size() != std::size_t(decoded->width) * decoded->height * 4) std::abort();
    if (std::uint64_t(decoded->width) * decoded->height > limits.max_pixels) std::abort();
    return 0;
}
