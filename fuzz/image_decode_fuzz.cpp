// The image decoders on any bytes, as outside images reach them (case images, the X clipboard): whatever decodes
// has the size its header gives and a whole RGBA buffer; nothing is decoded past the limits. The seeds include a
// JPEG that broke the former decoder and PNG files that inflate far beyond their size. The thumbnail's decoding
// (shrunk row by row) must agree with decoding whole.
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
    // Shrinking as it decodes gives what shrinking the whole picture gives, and fails where decoding fails.
    auto fitted = qm::image::decode_area_fitted(bytes, limits, 96, 96);
    if (fitted.has_value() != decoded.has_value()) std::abort();
    if (!decoded) return 0;
    const auto box = qm::image::fit_into(decoded->width, decoded->height, 96, 96);
    if (fitted->pixels != qm::image::resize_area(*decoded, box.width, box.height).pixels) std::abort();
    if (!dims || dims->width != decoded->width || dims->height != decoded->height) std::abort();
    if (decoded->pixels.size() != std::size_t(decoded->width) * decoded->height * 4) std::abort();
    if (std::uint64_t(decoded->width) * decoded->height > limits.max_pixels) std::abort();
    return 0;
}
