#pragma once
// The program's own reader of PNG rows, for pictures whose rows are very wide: it keeps one row of the file's own
// samples (none for a picture one row high) and hands the pixels on a piece at a time, where the PNG library keeps
// two rows of RGBA pixels as wide as the picture.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "image/image.hpp"
#include "image/row_resampler.hpp"

namespace qm::image {

// Where the decoded pixels go: straight into a whole picture of the file's size (allocated by the caller), or into
// a resampler set up for the file's size.
struct PngRowTarget {
    RgbaImage* whole = nullptr;
    RowResampler* shrink = nullptr;
};

// Decodes a PNG that is not interlaced, as the library path does: palette and transparency expanded, grey made
// red, green and blue, 16-bit samples scaled to 8 bits, a missing alpha 255. `start` is the whole file, or (with
// `fd`) the start of the file whose rest is read from `fd`, `read_piece` bytes at a time. Only the declared rows
// are inflated; nothing after them is read. Every chunk read before the pixels and every whole image data chunk
// is checked against its CRC (a damaged transparency chunk is dropped, other ancillary chunks are skipped unread);
// the stream's own checksum is not checked, as on the library path. Broken or truncated data gives Damaged with the
// library path's text where there is one; nothing is ever read or written past what the header declares.
std::optional<ImageError> read_png_rows(std::span<const std::uint8_t> start, int fd, std::size_t read_piece,
                                        const PngRowTarget& target);

}  // namespace qm::image
