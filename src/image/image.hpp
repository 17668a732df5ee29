#pragma once
// Still images: recognising a format by its content, decoding PNG, JPEG, WebP and BMP into 8-bit RGBA under
// memory limits, area-averaging and triangle-filter resampling, PNG encoding and the Base64 form of a data URL.
//
//   auto bytes = ...;                                   // a whole image file
//   auto image = image::decode_rgba(bytes, {});         // default limits: 192 MiB of decoded samples
//   if (!image) show(image.error().text);               // "Memory limit exceeded", "The image format Gif is not
//   supported" auto small = image::resize_area(*image, 96, 72); auto png = image::encode_png(small);                //
//   signature, IHDR, IDAT, IEND only
//
// Error texts are short English descriptions; callers put their own (Chinese) prefix in front of them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::image {

// Formats recognised by their signature. The first four are decoded; the others are only named in refusals.
enum class Format { Png, Jpeg, WebP, Bmp, Gif, Tiff, Ico, Pnm, Dds, Hdr, OpenExr, Avif, Qoi, Farbfeld };

// "Png", "Jpeg", "WebP", "Bmp", "Gif", "Tiff", "Ico", "Pnm", "Dds", "Hdr", "OpenExr", "Avif", "Qoi", "Farbfeld".
std::string_view format_name(Format format);
// The format whose signature starts the bytes (only the first 16 bytes are looked at), or none.
std::optional<Format> probe_format(std::span<const std::uint8_t> bytes);
bool is_decodable(Format format);

struct ImageError {
    enum class Kind {
        UnknownFormat,    // "The image format could not be determined"
        Unsupported,      // "The image format <Name> is not supported"
        MemoryLimit,      // "Memory limit exceeded"
        PixelLimit,       // more pixels than `DecodeLimits::max_pixels`; callers give their own text
        Damaged,          // the decoder's description of broken or truncated data
        Io,               // a file could not be read (the system's text)
        Encode,           // the encoder failed
    };
    Kind kind = Kind::Damaged;
    std::string text;
};

template <class T>
using Result = std::expected<T, ImageError>;

// Width x height pixels of red, green, blue, alpha (8 bits each, alpha not premultiplied), rows top to bottom.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct DecodeLimits {
    // Largest decoded buffer in the image's own sample layout (channels x bytes per sample), checked from the
    // header before any pixel buffer is allocated.
    std::uint64_t max_decoded_bytes = 201'326'592;  // 192 MiB
    // Largest width x height; 0: no limit of its own. Checked from the header after the memory limit.
    std::uint64_t max_pixels = 0;
    // A PNG that is not interlaced and whose rows take at least this many bytes as RGBA is decoded by the program's
    // own row reader, which keeps one row of the file's own samples (none for a picture one row high) where the
    // library keeps two rows of RGBA as wide as the picture. Settable so that small pictures can take that way.
    std::uint64_t wide_png_row_bytes = 16u << 20;
};

// Reads width and height from the header of a decodable format without decoding the pixels.
Result<Dimensions> read_dimensions(std::span<const std::uint8_t> bytes);

// Decodes a PNG, JPEG, WebP or BMP image (recognised by content, never by name) into RGBA. Grey becomes red,
// green and blue; a missing alpha becomes 255; 16-bit samples are scaled to 8 bits; orientation metadata is not
// applied. Animated files give their first frame. The limits are checked from the header before any pixel is
// decoded (the decoded buffer in the image's own layout, then the pixel count, then the RGBA result), the pixels
// are written straight into the result, and a PNG is read no further than its declared rows.
Result<RgbaImage> decode_rgba(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

// Reads a file of at most `max_file_bytes` bytes and decodes it. A larger file is refused with MemoryLimit
// before it is read whole.
Result<RgbaImage> decode_file_rgba(const std::filesystem::path& path, std::uint64_t max_file_bytes,
                                   const DecodeLimits& limits = {});

// The size that fits width x height into a box of box_w x box_h keeping the aspect ratio: the scale is the
// smaller of the two ratios, each side rounded to the nearest integer (halves away from zero), at least 1.
// Smaller images are enlarged.
Dimensions fit_into(std::uint32_t width, std::uint32_t height, std::uint32_t box_w, std::uint32_t box_h);

// Area-averaging resampler: each target pixel is the mean of the source pixels its block covers; along an axis
// where a target pixel covers less than one source pixel (enlarging), the two nearest source pixels are blended
// linearly. All four channels are treated alike.
RgbaImage resize_area(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

// Triangle-filter resampler: each target pixel is a weighted mean of the source pixels within the filter's
// support around its centre, the weight falling linearly with the distance; the support is one source pixel and
// widens with the reduction ratio when shrinking. All four channels are treated alike.
RgbaImage resize_triangle(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

// The picture decoded and shrunk with the area resampler to fit into box_w x box_h (`fit_into`): the same pixels
// as resize_area of decode_rgba's result, under the same limits and refusals, but a JPEG and a PNG that is not
// interlaced are resampled row by row as they are decoded, never holding the whole decoded picture.
Result<RgbaImage> decode_area_fitted(std::span<const std::uint8_t> bytes, const DecodeLimits& limits,
                                     std::uint32_t box_w, std::uint32_t box_h);

// The same from a file of at most `max_file_bytes` bytes: a PNG that is not interlaced is read a piece at a time as
// it is decoded, so neither the file nor the decoded picture is held whole.
Result<RgbaImage> decode_file_area_fitted(const std::filesystem::path& path, std::uint64_t max_file_bytes,
                                          const DecodeLimits& limits, std::uint32_t box_w, std::uint32_t box_h);

// PNG file of the image: signature, IHDR (8-bit RGBA, no interlace), IDAT, IEND and no other chunk; every row
// filtered with the Sub filter, fast compression.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

// JPEG file of the RGB channels (alpha dropped), quality 1..100.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality);

// RFC 4648 Base64 with "+", "/" and "=" padding, no line breaks.
std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace qm::image
