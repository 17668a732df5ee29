#pragma once
// Decoding of the picture formats the program reads (PNG, JPEG, WebP, BMP) into 8-bit RGBA, and PNG encoding of
// such a picture. Decoding refuses pictures beyond the size limits before it allocates their pixels.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qm::image {

enum class ImageFormat { Png, Jpeg, WebP, Bmp };

// Width x height pixels, 4 bytes (R, G, B, A) each, rows top to bottom.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    bool operator==(const RgbaImage&) const = default;
};

inline constexpr std::uint32_t kMaxImageSide = 0x10000 - 1;            // 65,535 pixels
inline constexpr std::uint64_t kMaxImageBytes = 512ull * 1024 * 1024;  // decoded RGBA

// The format a file name's extension names (case-insensitive); an error for none or another one.
Result<ImageFormat> format_from_extension(const std::filesystem::path& path);
Result<RgbaImage> decode_image_bytes(std::span<const std::uint8_t> bytes, ImageFormat format);
// Reads the file and decodes it in the format its extension names (the content is not sniffed).
Result<RgbaImage> decode_image_file(const std::filesystem::path& path);
// PNG bytes of the picture.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

}  // namespace qm::image
