#include "image/image.hpp"

#include <algorithm>
#include <cmath>

namespace qm::image {

namespace {

// The source pixels one target pixel draws on along one axis, with their weights (summing to 1).
struct Taps {
    std::uint32_t first = 0;
    std::vector<float> weights;
};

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

namespace {

RgbaImage resample(const RgbaImage& source, std::uint32_t width, std::uint32_t height,
                   std::vector<Taps> (*make_taps)(std::uint32_t, std::uint32_t)) {
    RgbaImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t(width) * height * 4);
    if (width == 0 || height == 0 || source.width == 0 || source.height == 0) return out;
    if (width == source.width && height == source.height) {
        out.pixels = source.pixels;
        return out;
    }
    const auto htaps = make_taps(source.width, width);
    const auto vtaps = make_taps(source.height, height);

    // Vertical pass first over whole rows (contiguous reads), then horizontal on the few remaining rows.
    std::vector<float> rows(std::size_t(source.width) * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(rows.begin(), rows.end(), 0.0f);
        const Taps& vt = vtaps[y];
        for (std::size_t k = 0; k < vt.weights.size(); ++k) {
            const float w = vt.weights[k];
            const std::uint8_t* src = source.pixels.data() + std::size_t(vt.first + k) * source.width * 4;
            float* acc = rows.data();
            const std::size_t n = std::size_t(source.width) * 4;
            for (std::size_t i = 0; i < n; ++i) acc[i] += w * src[i];
        }
        std::uint8_t* dst = out.pixels.data() + std::size_t(y) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const Taps& ht = htaps[x];
            float r = 0, g = 0, b = 0, a = 0;
            const float* p = rows.data() + std::size_t(ht.first) * 4;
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
    return out;
}

}  // namespace

RgbaImage resize_area(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
    return resample(source, width, height, axis_taps);
}

RgbaImage resize_triangle(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
    return resample(source, width, height, triangle_taps);
}

}  // namespace qm::image
