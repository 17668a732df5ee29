#include "image/image.hpp"
#include "image/row_resampler.hpp"

#include <algorithm>
#include <cmath>

namespace qm::image {

namespace {

std::vector<Taps> axis_taps(std::uint32_t src, std::uint32_t dst) {
    std::vector<Taps> taps(dst);
    const double scale = double(src) / double(dst);
    for (std::uint32_t i = 0; i < dst; ++i) {
        Taps& t = taps[i];
        if (scale >= 1.0) {
            // Box: the source interval [i*scale, (i+1)*scale) weighted by coverage.
            double lo = i * scale, hi = (i + 1) * scale;
            auto first = static_cast<std::uint32_t>(std::floor(lo));
            auto last = std::min<std::uint32_t>(src - 1, static_cast<std::uint32_t>(std::ceil(hi)) - 1);
            t.first = first;
            double total = 0;
            for (std::uint32_t s = first; s <= last; ++s) {
                double cover = std::min<double>(hi, s + 1) - std::max<double>(lo, s);
                if (cover < 0) cover = 0;
                t.weights.push_back(static_cast<float>(cover));
                total += cover;
            }
            for (auto& w : t.weights) w = static_cast<float>(w / total);
        } else {
            // Enlarging: linear blend of the two nearest source pixels around the target pixel's centre.
            double centre = (i + 0.5) * scale - 0.5;
            centre = std::clamp(centre, 0.0, double(src - 1));
            auto left = static_cast<std::uint32_t>(std::floor(centre));
            double frac = centre - left;
            t.first = left;
            if (left + 1 < src && frac > 0) {
                t.weights = {static_cast<float>(1.0 - frac), static_cast<float>(frac)};
            } else {
                t.weights = {1.0f};
            }
        }
    }
    return taps;
}

// Triangle (tent) filter: weights fall linearly from the target pixel's centre to zero at the support radius,
// which is one source pixel when enlarging and widens with the reduction ratio when shrinking.
std::vector<Taps> triangle_taps(std::uint32_t src, std::uint32_t dst) {
    std::vector<Taps> taps(dst);
    const double scale = double(src) / double(dst);
    const double support = std::max(1.0, scale);
    for (std::uint32_t i = 0; i < dst; ++i) {
        Taps& t = taps[i];
        const double centre = (i + 0.5) * scale;
        const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
        const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
        const std::int64_t first = std::max<std::int64_t>(0, lo);
        const std::int64_t last = std::min<std::int64_t>(std::int64_t(src) - 1, hi);
        double total = 0;
        std::vector<double> raw;
        for (std::int64_t s = first; s <= last; ++s) {
            const double w = std::max(0.0, 1.0 - std::abs((double(s) + 0.5 - centre) / support));
            raw.push_back(w);
            total += w;
        }
        // Drop the zero weights at both ends so that every tap counts.
        std::size_t begin = 0, end = raw.size();
        while (begin < end && raw[begin] == 0) ++begin;
        while (end > begin && raw[end - 1] == 0) --end;
        if (begin == end || total <= 0) {
            t.first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0,
                                                                          std::int64_t(src) - 1));
            t.weights = {1.0f};
            continue;
        }
        t.first = static_cast<std::uint32_t>(first + std::int64_t(begin));
        for (std::size_t k = begin; k < end; ++k) t.weights.push_back(static_cast<float>(raw[k] / total));
    }
    return taps;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

}  // namespace

Dimensions fit_into(std::uint32_t width, std::uint32_t height, std::uint32_t box_w, std::uint32_t box_h) {
    if (width == 0 || height == 0) return {0, 0};
    double s = std::min(double(box_w) / width, double(box_h) / height);
    auto side = [&](std::uint32_t v) {
        double r = std::round(v * s);
        return r < 1 ? std::uint32_t{1} : static_cast<std::uint32_t>(r);
    };
    return {side(width), side(height)};
}

RowResampler::RowResampler(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h,
                           Filter filter)
    : src_w_(src_w), src_h_(src_h) {
    out_.width = dst_w;
    out_.height = dst_h;
    out_.pixels.resize(std::size_t(dst_w) * dst_h * 4);
    if (dst_w == 0 || dst_h == 0 || src_w == 0 || src_h == 0) {
        done_ = true;
        return;
    }
    copy_ = dst_w == src_w && dst_h == src_h;
    if (copy_) return;
    auto make_taps = filter == Filter::Area ? axis_taps : triangle_taps;
    htaps_ = make_taps(src_w, dst_w);
    vtaps_ = make_taps(src_h, dst_h);
    // The target rows begun and not yet written at any moment (as add_row goes) are how many sums are kept.
    std::size_t open = 1;
    std::uint32_t next = 0, begun = 0;
    for (std::uint32_t s = 0; s < src_h; ++s) {
        while (begun < dst_h && vtaps_[begun].first <= s) ++begun;
        open = std::max<std::size_t>(open, begun - next);
        while (next < dst_h && last_source_row(next) <= s) ++next;
    }
    sums_.assign(open, std::vector<float>(std::size_t(src_w) * 4));
}

std::uint32_t RowResampler::last_source_row(std::uint32_t y) const {
    return vtaps_[y].first + static_cast<std::uint32_t>(vtaps_[y].weights.size()) - 1;
}

void RowResampler::add_row(const std::uint8_t* row) {
    if (done_ || next_source_ >= src_h_) return;
    const std::uint32_t s = next_source_++;
    const std::size_t n = std::size_t(src_w_) * 4;
    if (copy_) {
        std::copy(row, row + n, out_.pixels.data() + std::size_t(s) * n);
        return;
    }
    const std::uint32_t dst_h = out_.height;
    // Every unfinished target row that draws on this source row takes it with its weight, in source order.
    for (std::uint32_t y = next_target_; y < dst_h && vtaps_[y].first <= s; ++y) {
        const Taps& vt = vtaps_[y];
        if (s > last_source_row(y)) continue;
        std::vector<float>& sum = sums_[y % sums_.size()];
        if (s == vt.first) std::fill(sum.begin(), sum.end(), 0.0f);
        const float w = vt.weights[s - vt.first];
        float* acc = sum.data();
        for (std::size_t i = 0; i < n; ++i) acc[i] += w * row[i];
    }
    // Target rows whose last source row this was are complete: the horizontal pass writes them.
    while (next_target_ < dst_h && last_source_row(next_target_) <= s) {
        finish_row(next_target_);
        ++next_target_;
    }
}

void RowResampler::finish_row(std::uint32_t y) {
    const float* sum = sums_[y % sums_.size()].data();
    const std::uint32_t width = out_.width;
    std::uint8_t* dst = out_.pixels.data() + std::size_t(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
        const Taps& ht = htaps_[x];
        float r = 0, g = 0, b = 0, a = 0;
        const float* p = sum + std::size_t(ht.first) * 4;
        for (std::size_t k = 0; k < ht.weights.size(); ++k, p += 4) {
            const float w = ht.weights[k];
            r += w * p[0];
            g += w * p[1];
            b += w * p[2];
            a += w * p[3];
        }
        dst[x * 4 + 0] = to_byte(r);
        dst[x * 4 + 1] = to_byte(g);
        dst[x * 4 + 2] = to_byte(b);
        dst[x * 4 + 3] = to_byte(a);
    }
}

RgbaImage RowResampler::take() { return std::move(out_); }

namespace {

RgbaImage resample(const RgbaImage& source, std::uint32_t width, std::uint32_t height, RowResampler::Filter filter) {
    RowResampler resampler(source.width, source.height, width, height, filter);
    const std::size_t stride = std::size_t(source.width) * 4;
    for (std::uint32_t y = 0; y < source.height; ++y) resampler.add_row(source.pixels.data() + y * stride);
    return resampler.take();
}

}  // namespace

RgbaImage resize_area(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
    return resample(source, width, height, RowResampler::Filter::Area);
}

RgbaImage resize_triangle(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
    return resample(source, width, height, RowResampler::Filter::Triangle);
}

}  // namespace qm::image
