#include "image/image_decode.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/decode.h>

namespace qm::image {

namespace {

Status check_size(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return fail(std::string("image has no pixels"));
    if (width > kMaxImageSide || height > kMaxImageSide || width * height * 4 > kMaxImageBytes)
        return fail("image is too large: " + std::to_string(width) + "x" + std::to_string(height));
    return {};
}

}  // namespace

Result<ImageFormat> format_from_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (ext.empty()) return fail("the image format could not be determined from the path " + path.string());
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".png") return ImageFormat::Png;
    if (ext == ".jpg" || ext == ".jpeg") return ImageFormat::Jpeg;
    if (ext == ".webp") return ImageFormat::WebP;
    if (ext == ".bmp") return ImageFormat::Bmp;
    return fail("the image format " + ext.substr(1) + " is not supported");
}

Result<RgbaImage> decode_image_bytes(std::span<const std::uint8_t> bytes, ImageFormat format) {
    if (bytes.size() > 0x7fffffff) return fail(std::string("image file is too large"));
    RgbaImage out;
    if (format == ImageFormat::WebP) {
        int w = 0, h = 0;
        if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return fail(std::string("invalid WebP image"));
        if (auto ok = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)); !ok) return fail(ok.error());
        out.width = static_cast<std::uint32_t>(w);
        out.height = static_cast<std::uint32_t>(h);
        out.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
        if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.rgba.data(), out.rgba.size(), w * 4))
            return fail(std::string("invalid WebP image"));
        return out;
    }
    int w = 0, h = 0, channels = 0;
    const auto* data = bytes.data();
    const int size = static_cast<int>(bytes.size());
    bool header_ok = false;
    switch (format) {
        case ImageFormat::Png: header_ok = stbi_info_from_memory(data, size, &w, &h, &channels) && bytes.size() >= 8 && data[0] == 0x89 && data[1] == 'P'; break;
        case ImageFormat::Jpeg: header_ok = stbi_info_from_memory(data, size, &w, &h, &channels) && bytes.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8; break;
        case ImageFormat::Bmp: header_ok = stbi_info_from_memory(data, size, &w, &h, &channels) && bytes.size() >= 2 && data[0] == 'B' && data[1] == 'M'; break;
        default: break;
    }
    if (!header_ok) return fail(std::string("the image data is not in the format its name says"));
    if (auto ok = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)); !ok) return fail(ok.error());
    unsigned char* pixels = stbi_load_from_memory(data, size, &w, &h, &channels, 4);
    if (!pixels) return fail(std::string("image decoding failed: ") + (stbi_failure_reason() ? stbi_failure_reason() : "unknown"));
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    out.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    stbi_image_free(pixels);
    return out;
}

Result<RgbaImage> decode_image_file(const std::filesystem::path& path) {
    auto format = format_from_extension(path);
    if (!format) return fail(format.error());
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path.string() + ": No such file or directory");
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decode_image_bytes(bytes, *format);
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
    if (auto ok = check_size(image.width, image.height); !ok) return fail(ok.error());
    if (image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return fail(std::string("image pixel buffer does not match its size"));
    std::vector<std::uint8_t> out;
    auto sink = [](void* context, void* data, int size) {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(context);
        auto* p = static_cast<std::uint8_t*>(data);
        bytes->insert(bytes->end(), p, p + size);
    };
    if (!stbi_write_png_to_func(sink, &out, static_cast<int>(image.width), static_cast<int>(image.height), 4,
                                image.rgba.data(), static_cast<int>(image.width * 4)))
        return fail(std::string("PNG encoding failed"));
    return out;
}

}  // namespace qm::image
