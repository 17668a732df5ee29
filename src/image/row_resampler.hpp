#pragma once
#include <cstdint>
#include <vector>

#include "image/image.hpp"

namespace qm::image {

// Resamples a picture fed one source row at a time, top to bottom: a decoder hands each row over as it decodes it,
// so a picture is shrunk without its whole decoded form in memory. Each row is first resampled across (to the
// target's width), then added into the open target rows: what is kept is as wide as the target, never as wide as
// the source, and the weights are worked out as they are needed rather than stored per source pixel. Resampling a
// whole image goes through the same steps, so a picture shrunk as it is decoded is the same, to the bit, as the
// decoded picture shrunk afterwards.
class RowResampler {
public:
    enum class Filter { Area, Triangle };  // as resize_area and resize_triangle

    // The source pixels one target pixel draws on along one axis, and how to weigh them (the weights sum to 1).
    struct Span {
        std::uint32_t first = 0;
        std::uint32_t count = 1;
        enum class Kind { Box, Blend, Tent } kind = Kind::Box;
        double lo = 0, hi = 0;       // Box: the source interval the target pixel covers
        double centre = 0;           // Tent: its centre; Blend: the fraction of the second pixel
        double support = 1;          // Tent: the radius where the weight reaches 0
        double inverse_total = 1;    // Box, Tent: 1 / the sum of the raw weights
        double weight(std::uint32_t source) const;
    };

    // Everything it needs is allocated here (memory as wide as the target); add_row allocates nothing.
    RowResampler(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h, Filter filter);

    // The next source row: src_w RGBA pixels. Rows beyond src_h are ignored.
    void add_row(const std::uint8_t* row);
    // The next `count` RGBA pixels of the current source row, left to right: a decoder may hand a row over in
    // pieces as it decodes it, never holding the row whole. The row is complete once src_w pixels came (pixels
    // beyond that are ignored); the result is the same, to the bit, as the row handed over at once.
    void add_pixels(const std::uint8_t* pixels, std::uint32_t count);
    // The target image once every source row was added.
    RgbaImage take();

private:
    std::uint32_t last_source_row(std::uint32_t y) const { return vspans_[y].first + vspans_[y].count - 1; }
    void add_across(std::uint32_t s);
    void finish_row(std::uint32_t y);

    std::uint32_t src_w_ = 0, src_h_ = 0;
    bool done_ = false;
    bool copy_ = false;
    std::vector<Span> hspans_, vspans_;
    // Sums in double precision: a target pixel may average hundreds of thousands of source pixels.
    std::vector<double> across_;             // the current source row resampled across: dst_w RGBA sums
    std::vector<std::vector<double>> sums_;  // the open target rows, by target row modulo their count
    std::uint32_t next_source_ = 0;
    std::uint32_t next_target_ = 0;
    std::uint32_t next_pixel_ = 0;   // in the current source row
    std::size_t next_column_ = 0;    // the first target column the current row has not yet given all its pixels
    RgbaImage out_;
};

}  // namespace qm::image
