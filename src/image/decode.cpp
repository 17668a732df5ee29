#include "image/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "image/png_rows.hpp"
#include "image/row_resampler.hpp"

namespace qm::image {

namespace {

constexpr std::string_view kUnknownFormat = "The image format could not be determined";
constexpr std::string_view kMemoryLimit = "Memory limit exceeded";
constexpr std::string_view kPixelLimit = "The image has more pixels than allowed";

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view sig, std::size_t at = 0) {
    if (bytes.size() < at + sig.size()) return false;
    return std::memcmp(bytes.data() + at, sig.data(), sig.size()) == 0;
}

ImageError error(ImageError::Kind kind, std::string text) { return ImageError{kind, std::move(text)}; }
std::unexpected<ImageError> fail(ImageError::Kind kind, std::string_view text) {
    return std::unexpected(error(kind, std::string(text)));
}
std::unexpected<ImageError> damaged(std::string_view text) { return fail(ImageError::Kind::Damaged, text); }

ImageError unsupported(Format f) {
    return error(ImageError::Kind::Unsupported,
                 "The image format " + std::string(format_name(f)) + " is not supported");
}

// What a header tells before any pixel is decoded.
struct Header {
    Dimensions size;
    std::uint64_t channels = 4;       // samples per pixel in the image's own layout
    std::uint64_t sample_bytes = 1;   // bytes per sample
};

// The limits, in their order: the decoded buffer in the image's own layout first, then the number of pixels.
std::optional<ImageError> check_limits(const Header& h, const DecodeLimits& limits) {
    const std::uint64_t pixels = std::uint64_t(h.size.width) * h.size.height;
    if (h.size.width == 0 || h.size.height == 0) return error(ImageError::Kind::Damaged, "the image has no pixels");
    if (pixels * h.channels * h.sample_bytes > limits.max_decoded_bytes)
        return error(ImageError::Kind::MemoryLimit, std::string(kMemoryLimit));
    if (limits.max_pixels && pixels > limits.max_pixels)
        return error(ImageError::Kind::PixelLimit, std::string(kPixelLimit));
    // The RGBA result must fit the memory limit too, whatever the source layout (a grey file takes four times
    // its own size).
    if (pixels * 4 > limits.max_decoded_bytes) return error(ImageError::Kind::MemoryLimit, std::string(kMemoryLimit));
    return std::nullopt;
}

// The box a picture is shrunk into as it is decoded.
struct Fit {
    std::uint32_t box_w = 0;
    std::uint32_t box_h = 0;
};

// One decoded row of a picture being shrunk. Its memory is not filled in advance: only the rows a decoder
// actually writes take room, so a file that claims a huge width and holds no pixels costs next to nothing.
using DecodedRow = std::unique_ptr<std::uint8_t[]>;

// Sets up shrinking a picture of `size` into the box as it is decoded: the resampler (as wide as the target) and
// one row of pixels.
void start_shrinking(Dimensions size, const Fit& fit, std::optional<RowResampler>& shrink, DecodedRow& row) {
    const Dimensions target = fit_into(size.width, size.height, fit.box_w, fit.box_h);
    shrink.emplace(size.width, size.height, target.width, target.height, RowResampler::Filter::Area);
    row.reset(new std::uint8_t[std::size_t(size.width) * 4]);
}

RgbaImage blank(Dimensions size) {
    RgbaImage out;
    out.width = size.width;
    out.height = size.height;
    out.pixels.resize(std::size_t(size.width) * size.height * 4);
    return out;
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
           (std::uint32_t(b[at + 3]) << 24);
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// ----- WebP -----

Result<Header> webp_header(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return damaged("invalid WebP data");
    Header h;
    h.size = {static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
    h.channels = features.has_alpha ? 4 : 3;
    return h;
}

Result<RgbaImage> decode_webp(std::span<const std::uint8_t> bytes, const Header& header) {
    RgbaImage out = blank(header.size);
    WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data), WebPDemuxDelete);
    if (!demux) return damaged("invalid WebP data");
    // The first frame stands for an animation; over a transparent canvas it is its own pixels, so it is decoded
    // straight into its place in the result.
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return damaged("invalid WebP data");
    std::unique_ptr<WebPIterator, void (*)(WebPIterator*)> release(&frame, WebPDemuxReleaseIterator);
    if (frame.x_offset < 0 || frame.y_offset < 0 || frame.width <= 0 || frame.height <= 0 ||
        std::uint64_t(frame.x_offset) + std::uint64_t(frame.width) > out.width ||
        std::uint64_t(frame.y_offset) + std::uint64_t(frame.height) > out.height)
        return damaged("invalid WebP frame placement");
    const std::size_t at = (std::size_t(frame.y_offset) * out.width + std::size_t(frame.x_offset)) * 4;
    if (!WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, out.pixels.data() + at, out.pixels.size() - at,
                            int(out.width) * 4))
        return damaged("invalid or truncated WebP data");
    return out;
}

// ----- PNG -----

Result<Header> png_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 33 || !starts_with(bytes, "IHDR", 12) || be32(bytes, 8) != 13)
        return damaged("invalid PNG header");
    Header h;
    h.size = {be32(bytes, 16), be32(bytes, 20)};
    if (h.size.width > 0x7fffffffu || h.size.height > 0x7fffffffu) return damaged("invalid PNG dimensions");
    switch (bytes[25]) {
        case 0: h.channels = 1; break;
        case 2: h.channels = 3; break;
        case 3: h.channels = 3; break;  // palette entries become RGB
        case 4: h.channels = 2; break;
        case 6: h.channels = 4; break;
        default: return damaged("invalid PNG colour type");
    }
    h.sample_bytes = bytes[24] == 16 ? 2 : 1;
    return h;
}

struct PngSource {
    std::span<const std::uint8_t> bytes;  // the data not yet handed over starts at `at`
    std::size_t at = 0;
    // Reading from a file: `bytes` is a window of `buffer`, refilled from the file when used up.
    int fd = -1;
    std::vector<std::uint8_t> buffer;
    std::string why;
    bool reading_rows = false;   // the header has been read, the rows are being decoded
    bool rows_complete = false;  // every declared row is in the result
    std::uint32_t height = 0;
    bool interlaced = false;
};

// True once the decoder has produced the last row of the last pass and only wants the rest of the stream.
bool png_past_last_row(png_structp png, std::uint32_t height, bool interlaced) {
    if (interlaced) return png_get_current_pass_number(png) >= 7;
    return png_get_current_row_number(png) >= height;
}

[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
    auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
    if (source) source->why = message ? message : "invalid PNG data";
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// The next piece of the file into the source's window; false at the end of the file, on a read error, or for a
// source that is all in memory.
bool png_refill(PngSource& source) {
    if (source.fd < 0) return false;
    for (;;) {
        const ssize_t n = ::read(source.fd, source.buffer.data(), source.buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        source.bytes = std::span<const std::uint8_t>(source.buffer.data(), static_cast<std::size_t>(n));
        source.at = 0;
        return true;
    }
}

void png_read_from(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // Data beyond the declared rows is never inflated: a small file may hold gigabytes of it.
    if (source->reading_rows &&
        png_past_last_row(png, source->height, source->interlaced)) {
        source->rows_complete = true;
        png_longjmp(png, 1);
    }
    while (length > 0) {
        if (source->at == source->bytes.size() && !png_refill(*source)) png_error(png, "unexpected end of PNG data");
        const std::size_t n = std::min(length, source->bytes.size() - source->at);
        std::memcpy(out, source->bytes.data() + source->at, n);
        source->at += n;
        out += n;
        length -= n;
    }
}

// As for JPEG below: what the decoder touches is allocated before the jump target is set.
struct PngDecoder {
    PngSource source;
    png_structp png = nullptr;
    png_infop info = nullptr;
    RgbaImage out;
    std::vector<png_bytep> rows;
    // When shrinking as it decodes: each row goes into the resampler from the decoder's own row buffer, as the
    // decoder's last step on it (no copy of a row is made).
    std::optional<RowResampler> shrink;
    ~PngDecoder() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
    RgbaImage result() { return shrink ? shrink->take() : std::move(out); }
};

// How much of a PNG file is read at a time when it is decoded from the file.
constexpr std::size_t kPngReadPiece = 256 * 1024;

bool png_interlaced(std::span<const std::uint8_t> bytes) { return bytes.size() > 28 && bytes[28] != 0; }

// True when the picture's rows are decoded by the program's own reader rather than the library.
bool png_rows_own(std::span<const std::uint8_t> bytes, const Header& header, const DecodeLimits& limits) {
    return !png_interlaced(bytes) && std::uint64_t(header.size.width) * 4 >= limits.wide_png_row_bytes;
}

// The whole picture, or (with `fit`; not for an interlaced picture) the picture shrunk row by row.
// `bytes` is the whole file, or (with `fd`) the start of the file whose rest is read from `fd` as it is needed.
// With `own_rows` (only for a picture that is not interlaced), the program's own row reader decodes it.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, const Header& header, const Fit* fit = nullptr,
                             int fd = -1, bool own_rows = false) {
    if (own_rows) {
        std::optional<RowResampler> shrink;
        RgbaImage out;
        if (fit) {
            const Dimensions target = fit_into(header.size.width, header.size.height, fit->box_w, fit->box_h);
            shrink.emplace(header.size.width, header.size.height, target.width, target.height,
                           RowResampler::Filter::Area);
        } else {
            out = blank(header.size);
        }
        const PngRowTarget target{fit ? nullptr : &out, shrink ? &*shrink : nullptr};
        if (auto failed = read_png_rows(bytes, fd, kPngReadPiece, target)) return std::unexpected(std::move(*failed));
        return shrink ? shrink->take() : std::move(out);
    }
    auto d = std::make_unique<PngDecoder>();
    d->source.bytes = bytes;
    if (fd >= 0) {
        d->source.fd = fd;
        d->source.buffer.resize(kPngReadPiece);
    }
    d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d->source, png_failed, png_warned);
    if (!d->png) return fail(ImageError::Kind::MemoryLimit, kMemoryLimit);
    d->info = png_create_info_struct(d->png);
    if (!d->info) return fail(ImageError::Kind::MemoryLimit, kMemoryLimit);
    // The result is allocated before the decoder starts, so that nothing is allocated between the jumps.
    if (fit) {
        const Dimensions target = fit_into(header.size.width, header.size.height, fit->box_w, fit->box_h);
        d->shrink.emplace(header.size.width, header.size.height, target.width, target.height,
                          RowResampler::Filter::Area);
    } else {
        d->out = blank(header.size);
        d->rows.resize(d->out.height);
        for (std::uint32_t y = 0; y < d->out.height; ++y)
            d->rows[y] = d->out.pixels.data() + std::size_t(y) * d->out.width * 4;
    }
    if (setjmp(png_jmpbuf(d->png))) {
        // The stop after the last row comes while the decoder finishes that row, after it was handed over.
        if (d->source.rows_complete) return d->result();
        return damaged(d->source.why.empty() ? std::string_view("invalid PNG data") : std::string_view(d->source.why));
    }
    png_set_read_fn(d->png, &d->source, png_read_from);
    png_set_user_limits(d->png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_malloc_max(d->png, 8u << 20);  // text, profiles and the like: no chunk inflates beyond this
    // The chunks the decoder would keep whole in memory as long as they say they are (texts, colour profiles,
    // suggested palettes, Exif, calibrations) play no part in the pixels: they are skipped as they are read. The
    // limit above treats a chunk's declared length only as a warning: without the skip, a file of a few hundred
    // bytes whose text chunk claims 1.6 GB would have that much allocated for it.
    static constexpr png_byte kSkippedChunks[] = {'t', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0, 'i', 'T', 'X', 't', 0,
                                                  'i', 'C', 'C', 'P', 0, 's', 'P', 'L', 'T', 0, 'e', 'X', 'I', 'f', 0,
                                                  'p', 'C', 'A', 'L', 0, 's', 'C', 'A', 'L', 0};
    png_set_keep_unknown_chunks(d->png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, sizeof kSkippedChunks / 5);
    // The data's end (and with it the stream's checksum) is never read, so the checksum is not computed either;
    // each chunk's own check still guards the data.
    png_set_option(d->png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_read_info(d->png, d->info);
    if (png_get_image_width(d->png, d->info) != header.size.width ||
        png_get_image_height(d->png, d->info) != header.size.height)
        return damaged("invalid PNG header");
    png_set_expand(d->png);
    png_set_scale_16(d->png);
    png_set_gray_to_rgb(d->png);
    png_set_add_alpha(d->png, 0xff, PNG_FILLER_AFTER);
    if (d->shrink) {
        png_set_read_user_transform_fn(d->png, [](png_structp png, png_row_infop, png_bytep row) {
            static_cast<PngDecoder*>(png_get_user_transform_ptr(png))->shrink->add_row(row);
        });
        png_set_user_transform_info(d->png, d.get(), 8, 4);
    }
    const int passes = png_set_interlace_handling(d->png);
    png_read_update_info(d->png, d->info);
    d->source.height = header.size.height;
    d->source.interlaced = passes > 1;
    if (png_get_rowbytes(d->png, d->info) != std::size_t(header.size.width) * 4)
        return damaged("unexpected PNG layout");
    // Only the declared rows are read: whatever data follows them is never inflated.
    d->source.reading_rows = true;
    if (d->shrink) {
        if (passes != 1) return damaged("unexpected PNG layout");
        for (std::uint32_t y = 0; y < header.size.height; ++y) png_read_row(d->png, nullptr, nullptr);
        return d->result();
    }
    for (int pass = 0; pass < passes; ++pass) png_read_rows(d->png, d->rows.data(), nullptr, d->out.height);
    return std::move(d->out);
}

// ----- JPEG -----

struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    std::string why;
    bool out_of_memory = false;
};

[[noreturn]] void jpeg_failed(j_common_ptr cinfo) {
    auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
    char text[JMSG_LENGTH_MAX] = {};
    (*cinfo->err->format_message)(cinfo, text);
    failure->why = text;
    failure->out_of_memory = cinfo->err->msg_code == JERR_OUT_OF_MEMORY;
    std::longjmp(failure->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// A progressive file may hold any number of scans, each a pass over the whole image: more than this is refused.
constexpr int kMaxJpegScans = 500;

void jpeg_count_scans(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->is_decompressor && d->input_scan_number > kMaxJpegScans) {
        auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
        failure->why = "too many scans";
        std::longjmp(failure->jump, 1);
    }
}

// Everything the decompressor touches lives here, allocated before the jump target is set: an error jumps back
// over no object of the decoding code, and the destructor releases what was made.
struct JpegDecoder {
    jpeg_decompress_struct cinfo{};
    JpegFailure failure{};
    jpeg_progress_mgr progress{};
    bool created = false;
    RgbaImage out;
    std::optional<RowResampler> shrink;  // as for PNG
    DecodedRow row;
    ~JpegDecoder() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

Header jpeg_header_of(const jpeg_decompress_struct& cinfo) {
    Header h;
    h.size = {cinfo.image_width, cinfo.image_height};
    h.channels = static_cast<std::uint64_t>(cinfo.num_components);
    return h;
}

// The whole-image coefficient buffers that a progressive file needs besides the result.
std::uint64_t jpeg_coefficient_bytes(const jpeg_decompress_struct& cinfo) {
    if (!cinfo.progressive_mode) return 0;
    std::uint64_t total = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const auto& comp = cinfo.comp_info[c];
        total += (std::uint64_t(comp.width_in_blocks) + comp.h_samp_factor) *
                 (std::uint64_t(comp.height_in_blocks) + comp.v_samp_factor) * DCTSIZE2 * sizeof(JCOEF);
    }
    return total;
}

// Reads the header and, unless `limits` is none, the pixels straight into the result.
Result<RgbaImage> run_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits* limits, Header& header,
                           const Fit* fit = nullptr) {
    auto d = std::make_unique<JpegDecoder>();
    d->cinfo.err = jpeg_std_error(&d->failure.manager);
    d->failure.manager.error_exit = jpeg_failed;
    d->failure.manager.emit_message = jpeg_quiet;
    d->progress.progress_monitor = jpeg_count_scans;
    if (setjmp(d->failure.jump)) {
        if (d->failure.out_of_memory) return fail(ImageError::Kind::MemoryLimit, kMemoryLimit);
        return damaged(d->failure.why.empty() ? std::string_view("invalid JPEG data")
                                              : std::string_view(d->failure.why));
    }
    jpeg_create_decompress(&d->cinfo);
    d->created = true;
    d->cinfo.progress = &d->progress;
    if (limits)
        d->cinfo.mem->max_memory_to_use =
            static_cast<long>(std::min<std::uint64_t>(limits->max_decoded_bytes, LONG_MAX));
    jpeg_mem_src(&d->cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d->cinfo, TRUE);
    header = jpeg_header_of(d->cinfo);
    if (!limits) return RgbaImage{};
    if (auto refused = check_limits(header, *limits)) return std::unexpected(std::move(*refused));
    if (jpeg_coefficient_bytes(d->cinfo) > limits->max_decoded_bytes)
        return fail(ImageError::Kind::MemoryLimit, kMemoryLimit);
    const bool cmyk = d->cinfo.jpeg_color_space == JCS_CMYK || d->cinfo.jpeg_color_space == JCS_YCCK;
    d->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&d->cinfo);
    if (d->cinfo.output_width != header.size.width || d->cinfo.output_height != header.size.height ||
        d->cinfo.output_components != 4)
        return damaged("unexpected JPEG layout");
    if (fit) {
        start_shrinking(header.size, *fit, d->shrink, d->row);
    } else {
        d->out.width = header.size.width;
        d->out.height = header.size.height;
        d->out.pixels.resize(std::size_t(header.size.width) * header.size.height * 4);
    }
    while (d->cinfo.output_scanline < d->cinfo.output_height) {
        JSAMPROW row = d->shrink ? d->row.get()
                                 : d->out.pixels.data() + std::size_t(d->cinfo.output_scanline) * d->out.width * 4;
        if (jpeg_read_scanlines(&d->cinfo, &row, 1) != 1) return damaged("truncated JPEG data");
        if (cmyk) {
            // Inverted CMYK as photo editors write it: each colour is the product of its ink and the black.
            for (std::uint32_t x = 0; x < header.size.width; ++x) {
                std::uint8_t* p = row + std::size_t(x) * 4;
                const unsigned k = p[3];
                p[0] = static_cast<std::uint8_t>((p[0] * k + 127) / 255);
                p[1] = static_cast<std::uint8_t>((p[1] * k + 127) / 255);
                p[2] = static_cast<std::uint8_t>((p[2] * k + 127) / 255);
                p[3] = 255;
            }
        }
        if (d->shrink) d->shrink->add_row(row);
    }
    // Whatever follows the last row in the file is not read.
    return d->shrink ? d->shrink->take() : std::move(d->out);
}

Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits,
                              const Fit* fit = nullptr) {
    Header header;
    return run_jpeg(bytes, &limits, header, fit);
}

Result<Header> jpeg_header(std::span<const std::uint8_t> bytes) {
    Header header;
    auto read = run_jpeg(bytes, nullptr, header);
    if (!read) return std::unexpected(read.error());
    return header;
}

// ----- BMP -----

struct BmpLayout {
    Header header;
    bool top_down = false;
    std::uint32_t bits = 0;
    std::uint32_t data_offset = 0;
    std::uint64_t stride = 0;
    std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha (alpha 0: none)
    std::vector<std::array<std::uint8_t, 3>> palette;  // red, green, blue
    bool alpha_from_fourth_byte = false;               // 32-bit without masks
};

Result<BmpLayout> bmp_layout(std::span<const std::uint8_t> b) {
    if (b.size() < 26) return damaged("truncated BMP header");
    BmpLayout l;
    l.data_offset = le32(b, 10);
    const std::uint32_t info_size = le32(b, 14);
    std::int64_t width = 0, height = 0;
    std::uint32_t compression = 0, colours_used = 0;
    std::size_t palette_entry = 4;
    if (info_size == 12) {
        width = le16(b, 18);
        height = le16(b, 20);
        l.bits = le16(b, 24);
        palette_entry = 3;
    } else if (info_size >= 40 && info_size <= 124) {
        if (b.size() < 14 + std::size_t(info_size)) return damaged("truncated BMP header");
        width = static_cast<std::int32_t>(le32(b, 18));
        height = static_cast<std::int32_t>(le32(b, 22));
        l.bits = le16(b, 28);
        compression = le32(b, 30);
        colours_used = le32(b, 46);
    } else {
        return damaged("unsupported BMP header");
    }
    if (width < 0 || height == INT32_MIN) return damaged("invalid BMP dimensions");  // a zero side: no pixels
    l.top_down = height < 0;
    l.header.size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height < 0 ? -height : height)};
    std::size_t after_info = 14 + std::size_t(info_size);
    if (compression == 3 || compression == 6) {
        if (l.bits != 16 && l.bits != 32) return damaged("invalid BMP bit fields");
        const std::size_t mask_count = compression == 6 ? 4 : 3;
        std::size_t at = 54;
        if (info_size == 40) {
            if (b.size() < after_info + mask_count * 4) return damaged("truncated BMP header");
            after_info += mask_count * 4;
        }
        for (std::size_t i = 0; i < mask_count; ++i) l.masks[i] = le32(b, at + i * 4);
        if (info_size >= 56 && compression == 3) l.masks[3] = le32(b, 66);
    } else if (compression != 0) {
        return damaged("unsupported BMP compression");
    } else if (l.bits == 16) {
        l.masks = {0x7c00, 0x03e0, 0x001f, 0};
    } else if (l.bits == 32) {
        l.masks = {0x00ff0000, 0x0000ff00, 0x000000ff, 0};
        l.alpha_from_fourth_byte = true;
    }
    switch (l.bits) {
        case 1: case 4: case 8: {
            std::size_t count = colours_used ? colours_used : (std::size_t(1) << l.bits);
            if (count > (std::size_t(1) << l.bits)) count = std::size_t(1) << l.bits;
            if (after_info + count * palette_entry > b.size()) return damaged("truncated BMP palette");
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t* e = b.data() + after_info + i * palette_entry;
                l.palette.push_back({e[2], e[1], e[0]});
            }
            l.header.channels = 3;
            break;
        }
        case 24: l.header.channels = 3; break;
        case 16: case 32: l.header.channels = (l.masks[3] || l.alpha_from_fourth_byte) ? 4 : 3; break;
        default: return damaged("unsupported BMP bit depth");
    }
    if (l.bits != 24 && l.bits > 8 && (!l.masks[0] && !l.masks[1] && !l.masks[2]))
        return damaged("invalid BMP bit fields");
    l.stride = (std::uint64_t(l.header.size.width) * l.bits + 31) / 32 * 4;
    return l;
}

// A masked field scaled to 8 bits.
std::uint8_t bmp_field(std::uint32_t value, std::uint32_t mask) {
    if (!mask) return 0;
    const int shift = std::countr_zero(mask);
    const int width = std::popcount(mask >> shift) ;
    std::uint32_t v = (value & mask) >> shift;
    if (width >= 8) return static_cast<std::uint8_t>(v >> (width - 8));
    const std::uint32_t max = (1u << width) - 1;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
}

Result<RgbaImage> decode_bmp(std::span<const std::uint8_t> b, const BmpLayout& l) {
    if (l.data_offset > b.size() || l.stride == 0 || l.header.size.height > (b.size() - l.data_offset) / l.stride)
        return damaged("truncated BMP pixel data");
    RgbaImage out = blank(l.header.size);
    bool any_alpha = false;
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint32_t source_row = l.top_down ? y : out.height - 1 - y;
        const std::uint8_t* row = b.data() + l.data_offset + std::size_t(source_row) * l.stride;
        std::uint8_t* dst = out.pixels.data() + std::size_t(y) * out.width * 4;
        for (std::uint32_t x = 0; x < out.width; ++x, dst += 4) {
            if (l.bits <= 8) {
                const std::size_t bit = std::size_t(x) * l.bits;
                const unsigned index = (row[bit / 8] >> (8 - l.bits - bit % 8)) & ((1u << l.bits) - 1);
                if (index >= l.palette.size()) return damaged("invalid BMP palette index");
                dst[0] = l.palette[index][0];
                dst[1] = l.palette[index][1];
                dst[2] = l.palette[index][2];
                dst[3] = 255;
            } else if (l.bits == 24) {
                const std::uint8_t* p = row + std::size_t(x) * 3;
                dst[0] = p[2];
                dst[1] = p[1];
                dst[2] = p[0];
                dst[3] = 255;
            } else {
                const std::uint32_t v = l.bits == 16 ? le16(std::span(row, l.stride), std::size_t(x) * 2)
                                                     : le32(std::span(row, l.stride), std::size_t(x) * 4);
                dst[0] = bmp_field(v, l.masks[0]);
                dst[1] = bmp_field(v, l.masks[1]);
                dst[2] = bmp_field(v, l.masks[2]);
                if (l.alpha_from_fourth_byte) dst[3] = static_cast<std::uint8_t>(v >> 24);
                else dst[3] = l.masks[3] ? bmp_field(v, l.masks[3]) : 255;
                any_alpha = any_alpha || dst[3] != 0;
            }
        }
    }
    // Most 32-bit files without masks leave the fourth byte zero: such a file is opaque, not invisible.
    if (l.alpha_from_fourth_byte && !any_alpha)
        for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    return out;
}

struct ImageFile {
    int fd = -1;
    std::size_t size = 0;
    ~ImageFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens an image file, refusing one larger than `max_file_bytes` (MemoryLimit) before anything is read.
std::optional<ImageError> open_image_file(const std::filesystem::path& path, std::uint64_t max_file_bytes,
                                          ImageFile& file) {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return error(ImageError::Kind::Io, std::system_category().message(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return error(ImageError::Kind::Io, std::system_category().message(errno));
    if (std::uint64_t(st.st_size) > max_file_bytes)
        return error(ImageError::Kind::MemoryLimit, std::string(kMemoryLimit));
    file.size = static_cast<std::size_t>(st.st_size);
    return std::nullopt;
}

// The rest of an open file, at most `max_file_bytes` (MemoryLimit beyond); `expected` sizes the buffer.
Result<std::vector<std::uint8_t>> read_open_file(int fd, std::uint64_t max_file_bytes, std::size_t expected) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(expected);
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
    return bytes;
}

// ----- dispatch -----

Result<Format> decodable_format(std::span<const std::uint8_t> bytes) {
    auto format = probe_format(bytes);
    if (!format) return std::unexpected(error(ImageError::Kind::UnknownFormat, std::string(kUnknownFormat)));
    if (!is_decodable(*format)) return std::unexpected(unsupported(*format));
    return *format;
}

Result<Header> header_of(std::span<const std::uint8_t> bytes, Format format) {
    switch (format) {
        case Format::Png: return png_header(bytes);
        case Format::WebP: return webp_header(bytes);
        case Format::Bmp: {
            auto layout = bmp_layout(bytes);
            if (!layout) return std::unexpected(layout.error());
            return layout->header;
        }
        case Format::Jpeg: return jpeg_header(bytes);
        default: return std::unexpected(unsupported(format));
    }
}

}  // namespace

std::string_view format_name(Format format) {
    static constexpr std::array<std::string_view, 14> names{
        "Png", "Jpeg", "WebP", "Bmp", "Gif", "Tiff", "Ico", "Pnm", "Dds", "Hdr", "OpenExr", "Avif", "Qoi", "Farbfeld"};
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
    auto header = header_of(bytes, *format);
    if (!header) return std::unexpected(header.error());
    return header->size;
}

Result<RgbaImage> decode_rgba(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    auto format = decodable_format(bytes);
    if (!format) return std::unexpected(format.error());
    if (*format == Format::Jpeg) return decode_jpeg(bytes, limits);  // header and pixels in one pass
    if (*format == Format::Bmp) {
        auto layout = bmp_layout(bytes);
        if (!layout) return std::unexpected(layout.error());
        if (auto refused = check_limits(layout->header, limits)) return std::unexpected(*refused);
        return decode_bmp(bytes, *layout);
    }
    auto header = header_of(bytes, *format);
    if (!header) return std::unexpected(header.error());
    if (auto refused = check_limits(*header, limits)) return std::unexpected(*refused);
    if (*format == Format::Png) return decode_png(bytes, *header, nullptr, -1, png_rows_own(bytes, *header, limits));
    return decode_webp(bytes, *header);
}

Result<RgbaImage> decode_area_fitted(std::span<const std::uint8_t> bytes, const DecodeLimits& limits,
                                     std::uint32_t box_w, std::uint32_t box_h) {
    const Fit fit{box_w, box_h};
    auto format = decodable_format(bytes);
    if (!format) return std::unexpected(format.error());
    if (*format == Format::Jpeg) return decode_jpeg(bytes, limits, &fit);
    if (*format == Format::Png && !png_interlaced(bytes)) {
        auto header = header_of(bytes, *format);
        if (!header) return std::unexpected(header.error());
        if (auto refused = check_limits(*header, limits)) return std::unexpected(*refused);
        return decode_png(bytes, *header, &fit, -1, png_rows_own(bytes, *header, limits));
    }
    auto whole = decode_rgba(bytes, limits);
    if (!whole) return whole;
    const Dimensions target = fit_into(whole->width, whole->height, box_w, box_h);
    return resize_area(*whole, target.width, target.height);
}

Result<RgbaImage> decode_file_area_fitted(const std::filesystem::path& path, std::uint64_t max_file_bytes,
                                          const DecodeLimits& limits, std::uint32_t box_w, std::uint32_t box_h) {
    ImageFile file;
    if (auto refused = open_image_file(path, max_file_bytes, file)) return std::unexpected(std::move(*refused));
    const int fd = file.fd;
    // A PNG that is not interlaced is decoded as it is read, a piece at a time: the file is never held whole.
    std::uint8_t start[64];
    std::size_t got = 0;
    while (got < sizeof start) {
        const ssize_t n = ::read(fd, start + got, sizeof start - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(error(ImageError::Kind::Io, std::system_category().message(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    const std::span<const std::uint8_t> head(start, got);
    if (probe_format(head) == Format::Png && !png_interlaced(head)) {
        auto header = png_header(head);
        if (!header) return std::unexpected(header.error());
        if (auto refused = check_limits(*header, limits)) return std::unexpected(*refused);
        const Fit fit{box_w, box_h};
        return decode_png(head, *header, &fit, fd, png_rows_own(head, *header, limits));
    }
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return std::unexpected(error(ImageError::Kind::Io, std::system_category().message(errno)));
    auto bytes = read_open_file(fd, max_file_bytes, file.size);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_area_fitted(*bytes, limits, box_w, box_h);
}

Result<RgbaImage> decode_file_rgba(const std::filesystem::path& path, std::uint64_t max_file_bytes,
                                   const DecodeLimits& limits) {
    ImageFile file;
    if (auto refused = open_image_file(path, max_file_bytes, file)) return std::unexpected(std::move(*refused));
    const int fd = file.fd;
    auto bytes = read_open_file(fd, max_file_bytes, file.size);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_rgba(*bytes, limits);
}

}  // namespace qm::image
