#include "image/image.hpp"

#include <mutex>

#include <stb_image_write.h>

namespace qm::image {

namespace {

void configure_png_writer() {
    static std::once_flag once;
    std::call_once(once, [] {
        stbi_write_force_png_filter = 1;        // Sub on every row
        stbi_write_png_compression_level = 1;   // speed over size: thumbnails are tiny
    });
}

void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
    configure_png_writer();
    if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t(image.width) * image.height * 4)
        return std::unexpected(ImageError{ImageError::Kind::Encode, "invalid image dimensions"});
    std::vector<std::uint8_t> out;
    if (!stbi_write_png_to_func(&append, &out, int(image.width), int(image.height), 4, image.pixels.data(),
                                int(image.width) * 4))
        return std::unexpected(ImageError{ImageError::Kind::Encode, "PNG writer failed"});
    return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t(image.width) * image.height * 4)
        return std::unexpected(ImageError{ImageError::Kind::Encode, "invalid image dimensions"});
    std::vector<std::uint8_t> out;
    if (!stbi_write_jpg_to_func(&append, &out, int(image.width), int(image.height), 4, image.pixels.data(), quality))
        return std::unexpected(ImageError{ImageError::Kind::Encode, "JPEG writer failed"});
    return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace qm::image
