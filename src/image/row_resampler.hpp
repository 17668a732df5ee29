#pragma once
// Resampling fed one source row at a time, top to bottom: a decoder hands each row over as it decodes it, so a
// picture is shrunk without its whole decoded form in memory. The result is the same, to the bit, as resampling
// the whole image (the vertical sums take the source rows in the same order).
#include <cstdint>
#include <vector>

#include "image/image.hpp"

namespace qm::image {

// The source pixels one target pixel draws on along one axis, with their weights (summing to 1).
struct Taps {
    std::uint32_t first = 0;
    std::vector<float> weights;
};

class RowResampler {
public:
    enum class Filter { Area, Triangle };  // as resize_area and resize_triangle

    // Everything it needs is allocated here; add_row allocates nothing.
    RowResampler(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h, Filter filter);

    // The next source row: src_w RGBA pixels. Rows beyond src_h are ignored.
    void add_row(const std::uint8_t* row);
    // The target image once every source row was added.
    RgbaImage take();

private:
    std::uint32_t last_source_row(std::uint32_t y) const;
    void finish_row(std::uint32_t y);

    std::uint32_t src_w_ = 0, src_h_ = 0;
    bool done_ = false;
    bool copy_ = false;
    std::vector<Taps> htaps_, vtaps_;
    std::vector<std::vector<float>> sums_;  // the open target rows' vertical sums, by target row modulo their count
    std::uint32_t next_source_ = 0;
    std::uint32_t next_target_ = 0;
    RgbaImage out_;
};

}  // namespace qm::image
