#include "lib/capsule/capsule_geometry.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace qm::shell {

namespace {
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

int32_t saturate(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, kMin, kMax)); }

std::string number_text(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // 1 -> 1.0 (n: nan/inf never reach here)
    return s;
}
}  // namespace

CapsuleMetrics capsule_metrics(bool collapsed) {
    return collapsed ? CapsuleMetrics{72, 72, 152} : CapsuleMetrics{500, 108, 12 + 144};
}

PhysicalRect usable_area(const MonitorGeometry& g) {
    const auto& w = g.work;
    return (w.right > w.left && w.bottom > w.top) ? w : g.monitor;
}

int32_t round_i32(double value) {
    if (std::isnan(value)) return 0;
    double r = std::round(value);  // half away from zero
    if (r <= static_cast<double>(kMin)) return kMin;
    if (r >= static_cast<double>(kMax)) return kMax;
    return static_cast<int32_t>(r);
}

int32_t sat_sub(int32_t a, int32_t b) { return saturate(int64_t{a} - int64_t{b}); }
int32_t sat_add(int32_t a, int32_t b) { return saturate(int64_t{a} + int64_t{b}); }

Result<SavedWindowsCapsulePosition> parse_saved_capsule_position(std::string_view text) {
    // Repeated keys at the top level are an error; nlohmann keeps the last one silently, so track them here.
    std::set<std::string> seen;
    bool repeated = false;
    auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
            if (!seen.insert(parsed.get<std::string>()).second) repeated = true;
        }
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text, callback, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("invalid capsule position JSON");
    if (repeated) return fail("duplicate field in capsule position");
    SavedWindowsCapsulePosition out;
    if (value.is_object()) {
        auto x = value.find("xRatio");
        auto y = value.find("yRatio");
        if (x == value.end()) return fail("missing field `xRatio`");
        if (y == value.end()) return fail("missing field `yRatio`");
        if (!x->is_number() || !y->is_number()) return fail("capsule position ratio is not a number");
        out.xRatio = x->get<double>();
        out.yRatio = y->get<double>();
        return out;
    }
    if (value.is_array()) {
        if (value.size() != 2) return fail("capsule position array must hold two numbers");
        if (!value[0].is_number() || !value[1].is_number()) return fail("capsule position ratio is not a number");
        out.xRatio = value[0].get<double>();
        out.yRatio = value[1].get<double>();
        return out;
    }
    return fail("capsule position is not an object");
}

std::string serialize_saved_capsule_position(const SavedWindowsCapsulePosition& p) {
    return fmt::format("{{\n  \"xRatio\": {},\n  \"yRatio\": {}\n}}", number_text(p.xRatio), number_text(p.yRatio));
}

framework::PhysicalPosition clamp_into(const PhysicalRect& b, int32_t x, int32_t y, int32_t w, int32_t h) {
    int32_t max_x = std::max(b.left, sat_sub(b.right, w));
    int32_t max_y = std::max(b.top, sat_sub(b.bottom, h));
    return {std::clamp(x, b.left, max_x), std::clamp(y, b.top, max_y)};
}

CapsulePlacement place_capsule(const MonitorGeometry& g, bool collapsed,
                               const std::optional<SavedWindowsCapsulePosition>& saved) {
    const CapsuleMetrics m = capsule_metrics(collapsed);
    const double s = g.scale;
    CapsulePlacement out;
    out.width = std::max(1, round_i32(m.width * s));
    out.height = std::max(1, round_i32(m.height * s));
    // The physical size uses max(1, ...); the placement arithmetic uses the rounded values as they are.
    const int32_t w = round_i32(m.width * s);
    const int32_t h = round_i32(m.height * s);

    const int64_t free_x = int64_t{g.monitor.right} - g.monitor.left - w;
    int32_t x0 = saturate(int64_t{g.monitor.left} + std::max<int64_t>(0, free_x / 2));
    int32_t y0 = round_i32(static_cast<double>(g.monitor.bottom) - m.bottom_distance * s);

    const PhysicalRect bounds = usable_area(g);
    if (saved && std::isfinite(saved->xRatio) && std::isfinite(saved->yRatio) && saved->xRatio >= 0 &&
        saved->xRatio <= 1 && saved->yRatio >= 0 && saved->yRatio <= 1) {
        const int64_t range_x = std::max<int64_t>(0, int64_t{bounds.right} - bounds.left - w);
        const int64_t range_y = std::max<int64_t>(0, int64_t{bounds.bottom} - bounds.top - h);
        x0 = saturate(int64_t{bounds.left} + round_i32(saved->xRatio * static_cast<double>(range_x)));
        y0 = saturate(int64_t{bounds.top} + round_i32(saved->yRatio * static_cast<double>(range_y)));
    }
    out.raw_x = x0;
    out.raw_y = y0;
    auto clamped = clamp_into(bounds, x0, y0, w, h);
    out.x = clamped.x;
    out.y = clamped.y;
    return out;
}

SavedWindowsCapsulePosition ratios_within(const PhysicalRect& b, int32_t x, int32_t y, int32_t w, int32_t h) {
    const double fx = static_cast<double>(int64_t{b.right} - b.left - w);
    const double fy = static_cast<double>(int64_t{b.bottom} - b.top - h);
    double rx = static_cast<double>(int64_t{x} - b.left) / std::max(1.0, fx);
    double ry = static_cast<double>(int64_t{y} - b.top) / std::max(1.0, fy);
    return {std::clamp(rx, 0.0, 1.0), std::clamp(ry, 0.0, 1.0)};
}

framework::LogicalPosition fallback_logical_position(const framework::Monitor& monitor, bool collapsed) {
    const CapsuleMetrics m = capsule_metrics(collapsed);
    const double s = std::max(monitor.scale_factor, 0.1);
    const double width = monitor.size.width / s;
    const double height = monitor.size.height / s;
    return {monitor.position.x / s + std::max(0.0, (width - m.width) * 0.5),
            monitor.position.y / s + std::max(0.0, height - m.bottom_distance)};
}

}  // namespace qm::shell
