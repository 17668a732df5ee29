#include "image/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <stb_image.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace qm::image {

namespace {

constexpr std::string_view kUnknownFormat = "The image format could not be determined";
constexpr std::string_view kMemoryLimit = "Memory limit exceeded";

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view sig, std::size_t at = 0) {
    if (bytes.size() < at + sig.size()) return false;
    return std::memcmp(bytes.data() + at, sig.data(), sig.size()) == 0;
}

ImageError error(ImageError::Kind kind, std::string text) { return ImageError{kind, std::move(text)}; }

ImageError unsupported(Format f) {
    return error(ImageError::Kind::Unsupported, "The image format " + std::string(format_name(f)) + " is not supported");
}

std::string stb_reason() {
    const char* why = stbi_failure_reason();
    return why && *why ? std::string(why) : std::string("invalid image data");
}

int clamp_len(std::span<const std::uint8_t> bytes) {
    // stb takes an int length; larger inputs are beyond every file limit of the program anyway.
    return bytes.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(bytes.size());
}

struct WebPInfo {
    Dimensions size;
    bool alpha = false;
    bool animated = false;
};

Result<WebPInfo> webp_info(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
        return std::unexpected(error(ImageError::Kind::Damaged, "invalid WebP data"));
    WebPInfo info;
    info.size = {static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
    info.alpha = features.has_alpha != 0;
    info.animated = features.has_animation != 0;
    return info;
}

Result<RgbaImage> decode_webp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    auto info = webp_info(bytes);
    if (!info) return std::unexpected(info.error());
    std::uint64_t channels = info->alpha ? 4 : 3;
    if (std::uint64_t(info->size.width) * info->size.height * channels > limits.max_decoded_bytes)
        return std::unexpected(error(ImageError::Kind::MemoryLimit, std::string(kMemoryLimit)));
    RgbaImage out;
    out.width = info->size.width;
    out.height = info->size.height;
    out.pixels.resize(std::size_t(out.width) * out.height * 4);
    if (info->animated) {
        // The first frame stands for an animation.
        WebPData data{bytes.data(), bytes.size()};
        WebPAnimDecoderOptions options;
        WebPAnimDecoderOptionsInit(&options);
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&data, &options),
                                                                        WebPAnimDecoderDelete);
        std::uint8_t* frame = nullptr;
        int timestamp = 0;
        if (!dec || !WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) || !frame)
            return std::unexpected(error(ImageError::Kind::Damaged, "invalid animated WebP data"));
        std::memcpy(out.pixels.data(), frame, out.pixels.size());
        return out;
    }
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), int(out.width) * 4))
        return std::unexpected(error(ImageError::Kind::Damaged, "invalid or truncated WebP data"));
    return out;
}

// The decoded size of a PNG from its IHDR chunk, in its own sample layout (palette images count as RGB).
std::optional<std::uint64_t> png_decoded_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 29 || !starts_with(bytes, "IHDR", 12)) return std::nullopt;
    auto be32 = [&](std::size_t at) {
        return (std::uint64_t(bytes[at]) << 24) | (std::uint64_t(bytes[at + 1]) << 16) |
               (std::uint64_t(bytes[at + 2]) << 8) | std::uint64_t(bytes[at + 3]);
    };
    std::uint64_t channels = 0;
    switch (bytes[25]) {
        case 0: channels = 1; break;
        case 2: channels = 3; break;
        case 3: channels = 3; break;
        case 4: channels = 2; break;
        case 6: channels = 4; break;
        default: return std::nullopt;
    }
    std::uint64_t sample = bytes[24] == 16 ? 2 : 1;
    return be32(16) * be32(20) * channels * sample;
}

Result<RgbaImage> decode_stb(std::span<const std::uint8_t> bytes, const DecodeLimits& limits, Format format) {
    int w = 0, h = 0, comp = 0;
    int len = clamp_len(bytes);
    if (format == Format::Png) {
        // Checked before the decoder sees the header, whose own limits would hide the reason.
        if (auto need = png_decoded_bytes(bytes); need && *need > limits.max_decoded_bytes)
            return std::unexpected(error(ImageError::Kind::MemoryLimit, std::string(kMemoryLimit)));
    }
    if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &comp))
        return std::unexpected(error(ImageError::Kind::Damaged, stb_reason()));
    std::uint64_t sample_bytes = stbi_is_16_bit_from_memory(bytes.data(), len) ? 2 : 1;
    if (std::uint64_t(w) * std::uint64_t(h) * std::uint64_t(comp) * sample_bytes > limits.max_decoded_bytes)
        return std::unexpected(error(ImageError::Kind::MemoryLimit, std::string(kMemoryLimit)));
    int got_comp = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> data(stbi_load_from_memory(bytes.data(), len, &w, &h, &got_comp, 4),
                                                   stbi_image_free);
    if (!data) return std::unexpected(error(ImageError::Kind::Damaged, stb_reason()));
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    out.pixels.assign(data.get(), data.get() + std::size_t(w) * std::size_t(h) * 4);
    return out;
}

Result<Format> decodable_format(std::span<const std::uint8_t> bytes) {
    auto format = probe_format(bytes);
    if (!format) return std::unexpected(error(ImageError::Kind::UnknownFormat, std::string(kUnknownFormat)));
    if (!is_decodable(*format)) return std::unexpected(unsupported(*format));
    return *format;
}

}  // namespace

std::string_view format_name(Format format) {
    static constexpr std::array<std::string_view, 14> names{"Png", "Jpeg", "WebP", "Bmp",     "Gif",  "Tiff", "Ico",
                                                            "Pnm", "Dds",  "Hdr",  "OpenExr", "Avif", "Qoi",  "Farbfeld"};
    return names[static_cast<std::size_t>(format)];
}

bool is_decodable(Format format) {
    return format == Format::Png || format == Format::Jpeg || format == Format::WebP || format == Format::Bmp;
}

std::optional<Format> probe_format(std::span<const std::uint8_t> all) {
    auto bytes = all.first(std::min<std::size_t>(all.size(), 16));
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return Format::Png;
    if (starts_with(bytes, "\xff\xd8\xff")) return Format::Jpeg;
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return Format::WebP;
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return Format::Gif;
    if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4)))
        return Format::Tiff;
    if (starts_with(bytes, "BM")) return Format::Bmp;
    if (starts_with(bytes, std::string_view("\0\0\1\0", 4))) return Format::Ico;
    if (starts_with(bytes, "DDS ")) return Format::Dds;
    if (starts_with(bytes, "#?RADIANCE")) return Format::Hdr;
    if (starts_with(bytes, "\x76\x2f\x31\x01")) return Format::OpenExr;
    if (starts_with(bytes, "ftypavif", 4)) return Format::Avif;
    if (starts_with(bytes, "qoif")) return Format::Qoi;
    if (starts_with(bytes, "farbfeld")) return Format::Farbfeld;
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') return Format::Pnm;
    return std::nullopt;
}

Result<Dimensions> read_dimensions(std::span<const std::uint8_t> bytes) {
    auto format = decodable_format(bytes);
    if (!format) return std::unexpected(format.error());
    if (*format == Format::WebP) {
        auto info = webp_info(bytes);
        if (!info) return std::unexpected(info.error());
        return info->size;
    }
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(bytes.data(), clamp_len(bytes), &w, &h, &comp))
        return std::unexpected(error(ImageError::Kind::Damaged, stb_reason()));
    return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

Result<RgbaImage> decode_rgba(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    auto format = decodable_format(bytes);
    if (!format) return std::unexpected(format.error());
    auto decoded = *format == Format::WebP ? decode_webp(bytes, limits) : decode_stb(bytes, limits, *format);
    // A header may name a side of zero pixels: that is a damaged image, not an empty picture to show.
    if (decoded && (decoded->width == 0 || decoded->height == 0))
        return std::unexpected(error(ImageError::Kind::Damaged, "the image has no pixels"));
    return decoded;
}

Result<RgbaImage> decode_file_rgba(const std::filesystem::path& path, std::uint64_t max_file_bytes,
                                   const DecodeLimits& limits) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error(ImageError::Kind::Io, std::system_category().message(errno)));
    std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(error(ImageError::Kind::Io, std::system_category().message(errno)));
    if (std::uint64_t(st.st_size) > max_file_bytes)
        return std::unexpected(error(ImageError::Kind::MemoryLimit, std::string(kMemoryLimit)));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::size_t(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(error(ImageError::Kind::Io, std::system_category().message(errno)));
        if (n == 0) break;
        if (bytes.size() + std::size_t(n) > max_file_bytes)
            return std::unexpected(error(ImageError::Kind::MemoryLimit, std::string(kMemoryLimit)));
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return decode_rgba(bytes, limits);
}

}  // namespace qm::image
