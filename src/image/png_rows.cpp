#include "image/png_rows.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace qm::image {

namespace png_rows {
namespace {

constexpr std::string_view kEndOfData = "unexpected end of PNG data";
constexpr std::string_view kNotEnoughData = "Not enough image data";
constexpr std::string_view kBadIhdr = "Invalid IHDR data";

std::optional<ImageError> broken(std::string_view text) {
    return ImageError{ImageError::Kind::Damaged, std::string(text)};
}
std::optional<ImageError> out_of_memory() {
    return ImageError{ImageError::Kind::MemoryLimit, "Memory limit exceeded"};
}

std::uint32_t big32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The file's bytes: the start handed over, then (reading from a file) a window refilled from the file as it is
// used up.
class Input {
public:
    Input(std::span<const std::uint8_t> start, int fd, std::size_t piece) : window_(start), fd_(fd) {
        if (fd_ >= 0) buffer_.resize(std::max<std::size_t>(piece, 1));
    }

    // Up to `max` bytes available now, refilling the window when it is used up; empty at the end of the file or
    // on a read error.
    std::span<const std::uint8_t> peek(std::size_t max) {
        if (at_ == window_.size() && !refill()) return {};
        return window_.subspan(at_, std::min(max, window_.size() - at_));
    }
    void take(std::size_t n) { at_ += n; }

    bool read(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            auto got = peek(n);
            if (got.empty()) return false;
            std::memcpy(out, got.data(), got.size());
            take(got.size());
            out += got.size();
            n -= got.size();
        }
        return true;
    }

    bool skip(std::uint64_t n) {
        while (n > 0) {
            auto got = peek(static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)));
            if (got.empty()) return false;
            take(got.size());
            n -= got.size();
        }
        return true;
    }

private:
    bool refill() {
        if (fd_ < 0) return false;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            window_ = std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n));
            at_ = 0;
            return true;
        }
    }

    std::span<const std::uint8_t> window_;
    std::size_t at_ = 0;
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
};

constexpr std::uint32_t chunk_type(const char (&name)[5]) {
    return (std::uint32_t(std::uint8_t(name[0])) << 24) | (std::uint32_t(std::uint8_t(name[1])) << 16) |
           (std::uint32_t(std::uint8_t(name[2])) << 8) | std::uint8_t(name[3]);
}
constexpr std::uint32_t kIhdr = chunk_type("IHDR"), kPlte = chunk_type("PLTE"), kTrns = chunk_type("tRNS"),
                        kIdat = chunk_type("IDAT"), kIend = chunk_type("IEND");

// A chunk's type as the error texts name it: its letters, any other byte in hexadecimal between brackets.
std::string type_name(std::uint32_t type) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<std::uint8_t>(type >> (24 - 8 * i));
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            name += char(c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            name += {'[', kHex[c >> 4], kHex[c & 15], ']'};
        }
    }
    return name;
}

bool letters_only(std::uint32_t type) {
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<std::uint8_t>(type >> (24 - 8 * i));
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

// A chunk's frame: its header read, its data read (into the CRC) by the caller, its CRC checked at its end.
class Chunks {
public:
    explicit Chunks(Input& in) : in_(in) {}

    // The next chunk's length and type.
    std::optional<ImageError> next() {
        std::uint8_t head[8];
        if (!in_.read(head, sizeof head)) return broken(kEndOfData);
        length = big32(head);
        type = big32(head + 4);
        if (length > 0x7fffffffu) return broken("PNG unsigned integer out of range");
        if (!letters_only(type)) return broken(type_name(type) + ": invalid chunk type");
        crc_ = crc32(crc32(0, nullptr, 0), head + 4, 4);
        return std::nullopt;
    }

    // Bytes of the current chunk's data, counted into its CRC.
    void counted(const std::uint8_t* data, std::size_t n) {
        while (n > 0) {
            const auto piece = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
            crc_ = crc32(crc_, data, piece);
            data += piece;
            n -= piece;
        }
    }
    bool read(std::uint8_t* out, std::size_t n) {
        if (!in_.read(out, n)) return false;
        counted(out, n);
        return true;
    }
    bool skip(std::size_t n) {
        while (n > 0) {
            auto got = in_.peek(n);
            if (got.empty()) return false;
            counted(got.data(), got.size());
            in_.take(got.size());
            n -= got.size();
        }
        return true;
    }

    // The chunk's CRC after its data: true when it matches.
    std::optional<ImageError> check(bool& matches) {
        std::uint8_t stored[4];
        if (!in_.read(stored, sizeof stored)) return broken(kEndOfData);
        matches = big32(stored) == static_cast<std::uint32_t>(crc_);
        return std::nullopt;
    }

    std::uint32_t length = 0;
    std::uint32_t type = 0;

private:
    Input& in_;
    uLong crc_ = 0;
};

// The layout the header declares.
struct Layout {
    std::uint32_t width = 0, height = 0;
    unsigned depth = 8;
    unsigned colour = 6;
    unsigned channels = 4;
    std::size_t row_bytes = 0;    // one row's samples, without its filter byte
    unsigned filter_step = 4;     // the bytes from a byte to the one of the pixel before (at least 1)
    unsigned pixel_bits = 32;
};

std::optional<ImageError> read_layout(const std::uint8_t (&ihdr)[13], Layout& l) {
    l.width = big32(ihdr);
    l.height = big32(ihdr + 4);
    l.depth = ihdr[8];
    l.colour = ihdr[9];
    bool depth_fits = false;
    switch (l.colour) {
        case 0: l.channels = 1; depth_fits = l.depth == 1 || l.depth == 2 || l.depth == 4 || l.depth == 8 || l.depth == 16; break;
        case 3: l.channels = 1; depth_fits = l.depth == 1 || l.depth == 2 || l.depth == 4 || l.depth == 8; break;
        case 2: l.channels = 3; depth_fits = l.depth == 8 || l.depth == 16; break;
        case 4: l.channels = 2; depth_fits = l.depth == 8 || l.depth == 16; break;
        case 6: l.channels = 4; depth_fits = l.depth == 8 || l.depth == 16; break;
        default: break;
    }
    if (!depth_fits || l.width == 0 || l.height == 0 || l.width > 0x7fffffffu || l.height > 0x7fffffffu ||
        ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0)
        return broken(kBadIhdr);
    l.pixel_bits = l.channels * l.depth;
    l.row_bytes = (std::size_t(l.width) * l.pixel_bits + 7) / 8;
    l.filter_step = std::max(1u, l.pixel_bits / 8);
    return std::nullopt;
}

// What turns samples into RGBA: the palette (unset entries black; alpha 255 beyond the transparency chunk) and the
// transparent colour of a grey or RGB picture (compared at the file's own depth; at 8 bits or fewer, its low bits).
struct Colours {
    std::array<std::array<std::uint8_t, 4>, 256> palette{};
    unsigned palette_size = 0;
    bool has_key = false;
    std::array<std::uint16_t, 3> key{};  // grey in [0], or red, green, blue
};

// The 8-bit value of a 16-bit sample, rounded as the library's scaling to 8 bits does it.
std::uint8_t scale16(std::uint8_t high, std::uint8_t low) {
    std::int32_t v = high;
    v += ((std::int32_t(low) - v + 128) * 65535) >> 24;
    return static_cast<std::uint8_t>(v);
}

// Converts `count` pixels starting at pixel `first` of a row whose unfiltered bytes from the one holding pixel
// `first` on are at `bytes`.
void to_rgba(const Layout& l, const Colours& c, const std::uint8_t* bytes, std::size_t count, std::uint8_t* out) {
    const unsigned d = l.depth;
    if (d < 8) {
        const unsigned per_byte = 8 / d;
        const unsigned mask = (1u << d) - 1;
        const unsigned scale = 255 / mask;
        for (std::size_t i = 0; i < count; ++i, out += 4) {
            const unsigned shift = 8 - d - unsigned(i % per_byte) * d;
            const unsigned v = (bytes[i / per_byte] >> shift) & mask;
            if (l.colour == 3) {
                std::memcpy(out, c.palette[v].data(), 4);
            } else {
                out[0] = out[1] = out[2] = static_cast<std::uint8_t>(v * scale);
                out[3] = c.has_key && v == (c.key[0] & mask) ? 0 : 255;
            }
        }
        return;
    }
    const std::uint8_t* p = bytes;
    if (d == 8) {
        switch (l.colour) {
            case 0:
                for (std::size_t i = 0; i < count; ++i, out += 4, ++p) {
                    out[0] = out[1] = out[2] = p[0];
                    out[3] = c.has_key && p[0] == (c.key[0] & 0xff) ? 0 : 255;
                }
                break;
            case 2:
                for (std::size_t i = 0; i < count; ++i, out += 4, p += 3) {
                    out[0] = p[0];
                    out[1] = p[1];
                    out[2] = p[2];
                    out[3] = c.has_key && p[0] == (c.key[0] & 0xff) && p[1] == (c.key[1] & 0xff) &&
                                     p[2] == (c.key[2] & 0xff)
                                 ? 0
                                 : 255;
                }
                break;
            case 3:
                for (std::size_t i = 0; i < count; ++i, out += 4, ++p) std::memcpy(out, c.palette[*p].data(), 4);
                break;
            case 4:
                for (std::size_t i = 0; i < count; ++i, out += 4, p += 2) {
                    out[0] = out[1] = out[2] = p[0];
                    out[3] = p[1];
                }
                break;
            default: std::memcpy(out, p, count * 4); break;
        }
        return;
    }
    auto sample = [](const std::uint8_t* s) { return std::uint16_t((s[0] << 8) | s[1]); };
    switch (l.colour) {
        case 0:
            for (std::size_t i = 0; i < count; ++i, out += 4, p += 2) {
                out[0] = out[1] = out[2] = scale16(p[0], p[1]);
                out[3] = c.has_key && sample(p) == c.key[0] ? 0 : 255;
            }
            break;
        case 2:
            for (std::size_t i = 0; i < count; ++i, out += 4, p += 6) {
                out[0] = scale16(p[0], p[1]);
                out[1] = scale16(p[2], p[3]);
                out[2] = scale16(p[4], p[5]);
                out[3] = c.has_key && sample(p) == c.key[0] && sample(p + 2) == c.key[1] && sample(p + 4) == c.key[2]
                             ? 0
                             : 255;
            }
            break;
        case 4:
            for (std::size_t i = 0; i < count; ++i, out += 4, p += 4) {
                out[0] = out[1] = out[2] = scale16(p[0], p[1]);
                out[3] = scale16(p[2], p[3]);
            }
            break;
        default:
            for (std::size_t i = 0; i < count; ++i, out += 4, p += 8)
                for (int k = 0; k < 4; ++k) out[k] = scale16(p[2 * k], p[2 * k + 1]);
            break;
    }
}

// The bytes of the pixel before (this row's, already unfiltered) and of the pixel above-left (the previous row's,
// already overwritten in the row buffer), kept for the filters across the pieces of a row.
struct FilterContext {
    unsigned step = 1;
    unsigned k = 0;  // the position in the row modulo `step`
    std::array<std::uint8_t, 8> left{}, above_left{};
    void start_row() {
        k = 0;
        left.fill(0);
        above_left.fill(0);
    }
};

unsigned paeth(unsigned a, unsigned b, unsigned c) {
    const int p = int(a) + int(b) - int(c);
    const int pa = std::abs(p - int(a)), pb = std::abs(p - int(b)), pc = std::abs(p - int(c));
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Undoes a row's filter on `n` bytes: `raw` the filtered bytes, `out` where the bytes go (it may be `raw`, or the
// row buffer that holds the previous row at `above`: each byte above is read before it is overwritten), `above`
// null for a first row.
template <int Filter>
void unfilter_run(const std::uint8_t* raw, std::uint8_t* out, const std::uint8_t* above, std::size_t n,
                  FilterContext& f) {
    unsigned k = f.k;
    for (std::size_t j = 0; j < n; ++j) {
        const unsigned a = f.left[k];
        const unsigned b = above ? above[j] : 0;
        const unsigned c = f.above_left[k];
        f.above_left[k] = static_cast<std::uint8_t>(b);
        unsigned predicted = 0;
        if constexpr (Filter == 1) predicted = a;
        if constexpr (Filter == 2) predicted = b;
        if constexpr (Filter == 3) predicted = (a + b) / 2;
        if constexpr (Filter == 4) predicted = paeth(a, b, c);
        const auto x = static_cast<std::uint8_t>(raw[j] + predicted);
        f.left[k] = x;
        out[j] = x;
        if (++k == f.step) k = 0;
    }
    f.k = k;
}

void unfilter(unsigned filter, const std::uint8_t* raw, std::uint8_t* out, const std::uint8_t* above, std::size_t n,
              FilterContext& f) {
    switch (filter) {
        case 0:
            if (out != raw) std::memmove(out, raw, n);
            break;
        case 1: unfilter_run<1>(raw, out, above, n, f); break;
        case 2: unfilter_run<2>(raw, out, above, n, f); break;
        case 3: unfilter_run<3>(raw, out, above, n, f); break;
        default: unfilter_run<4>(raw, out, above, n, f); break;
    }
}

// The image data: the zlib stream across the IDAT chunks, inflated a piece at a time.
class ImageData {
public:
    ImageData(Chunks& chunks, std::uint32_t first_length) : chunks_(chunks), left_in_chunk_(first_length) {}
    ~ImageData() {
        if (started_) inflateEnd(&z_);
    }

    std::optional<ImageError> start() {
        std::memset(&z_, 0, sizeof z_);
        const int rc = inflateInit(&z_);
        if (rc == Z_MEM_ERROR) return out_of_memory();
        if (rc != Z_OK) return broken("zlib failed to start");
        started_ = true;
        // The stream's own checksum is not checked (it is reached, if at all, only after the last row).
        inflateValidate(&z_, 0);
        return std::nullopt;
    }

    // Exactly `n` inflated bytes into `out`.
    std::optional<ImageError> fill(std::uint8_t* out, std::size_t n) {
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(n);
        while (z_.avail_out > 0) {
            if (z_.avail_in == 0) {
                while (left_in_chunk_ == 0) {
                    bool matches = false;
                    if (auto failed = chunks_.check(matches)) return failed;
                    if (!matches) return broken("IDAT: CRC error");
                    if (auto failed = chunks_.next()) return failed;
                    if (chunks_.type != kIdat) return broken(kNotEnoughData);
                    left_in_chunk_ = chunks_.length;
                }
                // The data is taken a unit at a time, each read whole before any of it is inflated: a file cut
                // short in a unit is refused even where the rows end before the cut, as on the library path.
                const auto unit = static_cast<std::size_t>(std::min<std::uint32_t>(left_in_chunk_, kUnit));
                if (!chunks_.read(unit_.data(), unit)) return broken(kEndOfData);
                left_in_chunk_ -= static_cast<std::uint32_t>(unit);
                z_.next_in = unit_.data();
                z_.avail_in = static_cast<uInt>(unit);
                // The stream's first byte names its window: more than 32 KiB is not a PNG stream.
                if (z_.total_in == 0 && (unit_[0] >> 4) > 7) return broken("IDAT: invalid window size");
            }
            const int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                if (z_.avail_out > 0) return broken(kNotEnoughData);
                break;
            }
            if (rc == Z_MEM_ERROR) return out_of_memory();
            if (rc == Z_NEED_DICT) return broken("IDAT: missing LZ dictionary");
            if (rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR)
                return broken(std::string("IDAT: ") + (z_.msg ? z_.msg : "damaged LZ stream"));
            // Z_OK, or Z_BUF_ERROR with the input used up: more input comes from the chunks.
        }
        return std::nullopt;
    }

private:
    static constexpr std::uint32_t kUnit = 8192;
    Chunks& chunks_;
    std::uint32_t left_in_chunk_;
    std::array<std::uint8_t, kUnit> unit_{};
    z_stream z_{};
    bool started_ = false;
};

// The chunks before the image data: the header, the palette, the transparency; the others are skipped.
std::optional<ImageError> read_up_to_pixels(Input& in, Chunks& chunks, Layout& l, Colours& c) {
    std::uint8_t signature[8];
    if (!in.read(signature, sizeof signature)) return broken(kEndOfData);
    if (std::memcmp(signature, "\x89PNG\r\n\x1a\n", 8) != 0) return broken("Not a PNG file");
    if (auto failed = chunks.next()) return failed;
    if (chunks.type != kIhdr || chunks.length != 13) return broken("IHDR: invalid");
    std::uint8_t ihdr[13];
    if (!chunks.read(ihdr, sizeof ihdr)) return broken(kEndOfData);
    bool matches = false;
    if (auto failed = chunks.check(matches)) return failed;
    if (!matches) return broken("IHDR: CRC error");
    if (auto failed = read_layout(ihdr, l)) return failed;
    for (auto& entry : c.palette) entry = {0, 0, 0, 255};
    bool have_palette = false, have_key = false;
    std::array<std::uint8_t, 256> alpha{};
    unsigned alpha_count = 0;
    for (;;) {
        if (auto failed = chunks.next()) return failed;
        const std::uint32_t type = chunks.type;
        const std::string name = type_name(type);
        if (type == kIdat) {
            if (l.colour == 3 && !have_palette) return broken("IDAT: Missing PLTE before IDAT");
            break;
        }
        if (type == kIhdr) return broken("IHDR: out of place");
        if (type == kIend) return broken("IEND: out of place");
        if (type == kPlte) {
            if (have_palette) return broken("PLTE: duplicate");
            // The palette is a critical chunk: its CRC is checked whatever the picture's colour type, though only
            // a palette picture's own palette is used (another's is a suggestion the pixels do not use).
            std::uint8_t entries[3 * 256];
            const bool fits = chunks.length <= sizeof entries;
            if (fits ? !chunks.read(entries, chunks.length) : !chunks.skip(chunks.length)) return broken(kEndOfData);
            if (auto failed = chunks.check(matches)) return failed;
            if (!matches) return broken("PLTE: CRC error");
            if (l.colour != 3) {
                have_palette = fits && chunks.length % 3 == 0 && (l.colour & 2);
                continue;
            }
            if (!fits || chunks.length % 3 != 0) return broken("PLTE: invalid");
            if (chunks.length == 0) return broken("Invalid palette");
            // Entries beyond what the depth can index are dropped.
            c.palette_size = std::min(chunks.length / 3, 1u << l.depth);
            for (unsigned i = 0; i < c.palette_size; ++i)
                c.palette[i] = {entries[3 * i], entries[3 * i + 1], entries[3 * i + 2], 255};
            have_palette = true;
            continue;
        }
        if (type == kTrns) {
            // A transparency chunk that does not fit the picture, comes twice, or is damaged is dropped.
            std::uint8_t data[256];
            const bool fits = !have_key && (l.colour == 0   ? chunks.length == 2
                                            : l.colour == 2 ? chunks.length == 6
                                            : l.colour == 3 ? have_palette && chunks.length > 0 &&
                                                                  chunks.length <= c.palette_size
                                                            : false);
            if (!fits) {
                if (!in.skip(std::uint64_t(chunks.length) + 4)) return broken(kEndOfData);
                continue;
            }
            if (!chunks.read(data, chunks.length)) return broken(kEndOfData);
            if (auto failed = chunks.check(matches)) return failed;
            if (!matches) continue;
            have_key = true;
            if (l.colour == 3) {
                alpha_count = chunks.length;
                std::copy(data, data + alpha_count, alpha.begin());
            } else {
                c.has_key = true;
                for (unsigned i = 0; i < chunks.length / 2; ++i)
                    c.key[i] = static_cast<std::uint16_t>((data[2 * i] << 8) | data[2 * i + 1]);
            }
            continue;
        }
        // Any other chunk: an unknown critical one is refused, the ancillary ones play no part in the pixels.
        if (!(name[0] & 0x20)) return broken(name + ": unhandled critical chunk");
        if (!in.skip(std::uint64_t(chunks.length) + 4)) return broken(kEndOfData);
    }
    for (unsigned i = 0; i < alpha_count; ++i) c.palette[i][3] = alpha[i];
    return std::nullopt;
}

std::optional<ImageError> read_rows(std::span<const std::uint8_t> start, int fd, std::size_t read_piece,
                                    const PngRowTarget& target) {
    Input in(start, fd, read_piece);
    Chunks chunks(in);
    Layout l;
    Colours colours;
    if (auto failed = read_up_to_pixels(in, chunks, l, colours)) return failed;
    RgbaImage* whole = target.whole;
    if (whole && (whole->width != l.width || whole->height != l.height)) return broken("invalid PNG header");

    // A piece holds whole pixels (whole bytes at depths below 8), so that each piece converts on its own.
    const std::size_t piece_bytes = l.depth >= 8 ? std::size_t(l.filter_step) * 4096 : 16384;
    const std::size_t piece_pixels = l.depth >= 8 ? 4096 : piece_bytes * (8 / l.depth);
    std::vector<std::uint8_t> piece, rgba;
    std::unique_ptr<std::uint8_t[]> row;
    try {
        piece.resize(piece_bytes);
        if (!whole) rgba.resize(piece_pixels * 4);
        // The previous row is what the filters look up to: with a single row there is none.
        if (l.height > 1) row.reset(new std::uint8_t[l.row_bytes]);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }

    ImageData data(chunks, chunks.length);
    if (auto failed = data.start()) return failed;
    FilterContext context;
    context.step = l.filter_step;
    for (std::uint32_t y = 0; y < l.height; ++y) {
        std::uint8_t filter = 0;
        if (auto failed = data.fill(&filter, 1)) return failed;
        if (filter > 4) return broken("bad adaptive filter value");
        context.start_row();
        std::size_t pixel = 0;
        for (std::size_t at = 0; at < l.row_bytes;) {
            const std::size_t n = std::min(piece_bytes, l.row_bytes - at);
            if (auto failed = data.fill(piece.data(), n)) return failed;
            std::uint8_t* out = row ? row.get() + at : piece.data();
            const std::uint8_t* above = row && y > 0 ? row.get() + at : nullptr;
            unfilter(filter, piece.data(), out, above, n, context);
            const std::size_t count = std::min<std::size_t>(l.depth >= 8 ? n / l.filter_step : n * (8 / l.depth),
                                                            std::size_t(l.width) - pixel);
            if (whole) {
                to_rgba(l, colours, out, count, whole->pixels.data() + (std::size_t(y) * l.width + pixel) * 4);
            } else {
                to_rgba(l, colours, out, count, rgba.data());
                target.shrink->add_pixels(rgba.data(), static_cast<std::uint32_t>(count));
            }
            pixel += count;
            at += n;
        }
    }
    return std::nullopt;
}

}  // namespace
}  // namespace png_rows

std::optional<ImageError> read_png_rows(std::span<const std::uint8_t> start, int fd, std::size_t read_piece,
                                        const PngRowTarget& target) {
    return png_rows::read_rows(start, fd, read_piece, target);
}

}  // namespace qm::image
