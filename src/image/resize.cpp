#include "image/image.hpp"
#include "image/row_resampler.hpp"

#include <algorithm>
#include <cmath>

namespace qm::image {

namespace {

using Span = RowResampler::Span;

// The spans of the area filter: a shrunk axis averages the source interval [i*scale, (i+1)*scale) weighted by
// coverage; an enlarged one blends the two source pixels nearest the target pixel's centre.
std::vector<Span> area_spans(std::uint32_t src, std::uint32_t dst) {
    std::vector<Span> spans(dst);
    const double scale = double(src) / double(dst);
    for (std::uint32_t i = 0; i < dst; ++i) {
        Span& t = spans[i];
        if (scale >= 1.0) {
            t.kind = Span::Kind::Box;
            t.lo = i * scale;
            t.hi = (i + 1) * scale;
            const auto first = static_cast<std::uint32_t>(std::floor(t.lo));
            const auto last = std::min<std::uint32_t>(src - 1, static_cast<std::uint32_t>(std::ceil(t.hi)) - 1);
            t.first = first;
            t.count = last - first + 1;
            double total = 0;
            for (std::uint32_t s = first; s <= last; ++s)
                total += std::max(0.0, std::min<double>(t.hi, s + 1) - std::max<double>(t.lo, s));
            t.inverse_total = 1.0 / total;
        } else {
            double centre = (i + 0.5) * scale - 0.5;
            centre = std::clamp(centre, 0.0, double(src - 1));
            const auto left = static_cast<std::uint32_t>(std::floor(centre));
            const double frac = centre - left;
            t.kind = Span::Kind::Blend;
            t.first = left;
            t.centre = frac;
            t.count = left + 1 < src && frac > 0 ? 2 : 1;
        }
    }
    return spans;
}

// Triangle (tent) filter: weights fall linearly from the target pixel's centre to zero at the support radius,
// which is one source pixel when enlarging and widens with the reduction ratio when shrinking. The zero weights at
// both ends are left out, so that every tap counts.
std::vector<Span> triangle_spans(std::uint32_t src, std::uint32_t dst) {
    std::vector<Span> spans(dst);
    const double scale = double(src) / double(dst);
    const double support = std::max(1.0, scale);
    for (std::uint32_t i = 0; i < dst; ++i) {
        Span& t = spans[i];
        t.kind = Span::Kind::Tent;
        t.centre = (i + 0.5) * scale;
        t.support = support;
        const auto lo = static_cast<std::int64_t>(std::floor(t.centre - support));
        const auto hi = static_cast<std::int64_t>(std::ceil(t.centre + support));
        const std::int64_t first = std::max<std::int64_t>(0, lo);
        const std::int64_t last = std::min<std::int64_t>(std::int64_t(src) - 1, hi);
        double total = 0;
        std::int64_t begin = -1, end = -1;
        for (std::int64_t s = first; s <= last; ++s) {
            const double w = std::max(0.0, 1.0 - std::abs((double(s) + 0.5 - t.centre) / support));
            total += w;
            if (w != 0) {
                if (begin < 0) begin = s;
                end = s;
            }
        }
        if (begin < 0 || total <= 0) {
            // No source pixel weighs anything: the one under the centre stands for it.
            t.kind = Span::Kind::Blend;
            t.centre = 0;
            t.first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                static_cast<std::int64_t>((i + 0.5) * scale), 0, std::int64_t(src) - 1));
            t.count = 1;
            continue;
        }
        t.first = static_cast<std::uint32_t>(begin);
        t.count = static_cast<std::uint32_t>(end - begin + 1);
        t.inverse_total = 1.0 / total;
    }
    return spans;
}

std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); }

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

double RowResampler::Span::weight(std::uint32_t source) const {
    switch (kind) {
        case Kind::Box:
            return std::max(0.0, std::min<double>(hi, source + 1) - std::max<double>(lo, source)) * inverse_total;
        case Kind::Blend:
            if (count == 1) return 1.0;
            return source == first ? 1.0 - centre : centre;
        case Kind::Tent:
            return std::max(0.0, 1.0 - std::abs((double(source) + 0.5 - centre) / support)) * inverse_total;
    }
    return 0.0;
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
    auto make_spans = filter == Filter::Area ? area_spans : triangle_spans;
    hspans_ = make_spans(src_w, dst_w);
    vspans_ = make_spans(src_h, dst_h);
    // The target rows begun and not yet written at any moment (as add_row goes) are how many sums are kept.
    std::size_t open = 1;
    std::uint32_t next = 0, begun = 0;
    for (std::uint32_t s = 0; s < src_h; ++s) {
        while (begun < dst_h && vspans_[begun].first <= s) ++begun;
        open = std::max<std::size_t>(open, begun - next);
        while (next < dst_h && last_source_row(next) <= s) ++next;
    }
    across_.assign(std::size_t(dst_w) * 4, 0.0);
    sums_.assign(open, std::vector<double>(std::size_t(dst_w) * 4));
}

void RowResampler::add_row(const std::uint8_t* row) { add_pixels(row, src_w_); }

void RowResampler::add_pixels(const std::uint8_t* pixels, std::uint32_t count) {
    if (done_ || next_source_ >= src_h_) return;
    const std::uint32_t s = next_source_;
    const std::uint32_t x0 = next_pixel_;
    const std::uint32_t x1 = x0 + std::min(count, src_w_ - x0);
    if (copy_) {
        std::copy(pixels, pixels + std::size_t(x1 - x0) * 4,
                  out_.pixels.data() + (std::size_t(s) * src_w_ + x0) * 4);
    } else if (next_target_ < out_.height && vspans_[next_target_].first <= s) {
        // Rows no target row draws on are skipped (none, with these filters, but it costs nothing to look).
        // Across first: each target column sums the pixels of its span that this piece holds, in source order,
        // carrying its sums over from the pieces before.
        double* across = across_.data();
        for (std::size_t x = next_column_; x < hspans_.size(); ++x) {
            const Span& h = hspans_[x];
            if (h.first >= x1) break;
            const std::uint32_t from = std::max(h.first, x0);
            const std::uint32_t to = std::min(h.first + h.count, x1);
            double* sum = across + x * 4;
            double r = 0, g = 0, b = 0, a = 0;
            if (from != h.first) r = sum[0], g = sum[1], b = sum[2], a = sum[3];
            const std::uint8_t* p = pixels + std::size_t(from - x0) * 4;
            for (std::uint32_t k = from; k < to; ++k, p += 4) {
                const double w = h.weight(k);
                r += w * p[0];
                g += w * p[1];
                b += w * p[2];
                a += w * p[3];
            }
            sum[0] = r;
            sum[1] = g;
            sum[2] = b;
            sum[3] = a;
        }
        while (next_column_ < hspans_.size() && hspans_[next_column_].first + hspans_[next_column_].count <= x1)
            ++next_column_;
    }
    next_pixel_ = x1;
    if (x1 < src_w_) return;
    next_pixel_ = 0;
    next_column_ = 0;
    ++next_source_;
    if (!copy_ && next_target_ < out_.height && vspans_[next_target_].first <= s) add_across(s);
}

// The source row `s`, resampled across, into every unfinished target row that draws on it, with its weight, in
// source order; the target rows whose last source row it was are written.
void RowResampler::add_across(std::uint32_t s) {
    const std::uint32_t dst_h = out_.height;
    const double* across = across_.data();
    const std::size_t n = across_.size();
    for (std::uint32_t y = next_target_; y < dst_h && vspans_[y].first <= s; ++y) {
        const Span& v = vspans_[y];
        if (s > last_source_row(y)) continue;
        std::vector<double>& sum = sums_[y % sums_.size()];
        if (s == v.first) std::fill(sum.begin(), sum.end(), 0.0);
        const double w = v.weight(s);
        double* acc = sum.data();
        for (std::size_t i = 0; i < n; ++i) acc[i] += w * across[i];
    }
    while (next_target_ < dst_h && last_source_row(next_target_) <= s) {
        finish_row(next_target_);
        ++next_target_;
    }
}

void RowResampler::finish_row(std::uint32_t y) {
    const double* sum = sums_[y % sums_.size()].data();
    std::uint8_t* dst = out_.pixels.data() + std::size_t(y) * out_.width * 4;
    for (std::size_t i = 0, n = std::size_t(out_.width) * 4; i < n; ++i) dst[i] = to_byte(sum[i]);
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
