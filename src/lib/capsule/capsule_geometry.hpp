#pragma once
// Where the capsule goes: its sizes, the usable area of a monitor, the default and the saved place, and the
// saved-position file's format. Pure computations; capsule_window.hpp applies them to the window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "framework/window.hpp"

namespace qm::shell {

using framework::PhysicalRect;

// Logical width, height and distance from the monitor's bottom edge to the capsule's top edge.
struct CapsuleMetrics {
    double width;
    double height;
    double bottom_distance;
};
CapsuleMetrics capsule_metrics(bool collapsed);

struct MonitorGeometry {
    bool present = false;
    double scale = 1.0;  // effective DPI / 96, at least 0.1
    PhysicalRect monitor;
    PhysicalRect work;
};

// The work area when it is not empty, otherwise the whole monitor.
PhysicalRect usable_area(const MonitorGeometry& geometry);

// Rounds half away from zero into the 32-bit range (saturating; NaN gives 0).
int32_t round_i32(double value);
// a - b and a + b saturated to the 32-bit range.
int32_t sat_sub(int32_t a, int32_t b);
int32_t sat_add(int32_t a, int32_t b);

struct SavedWindowsCapsulePosition {
    double xRatio = 0;
    double yRatio = 0;
    bool operator==(const SavedWindowsCapsulePosition&) const = default;
};

// Reads {"xRatio": n, "yRatio": n} (other keys ignored) or [x, y]. A missing or repeated key, a non-number or
// trailing text is an error.
Result<SavedWindowsCapsulePosition> parse_saved_capsule_position(std::string_view text);
// Pretty two-space JSON, xRatio then yRatio, numbers with a decimal point, no trailing newline.
std::string serialize_saved_capsule_position(const SavedWindowsCapsulePosition& position);

struct CapsulePlacement {
    int32_t width = 0;  // physical, at least 1
    int32_t height = 0;
    int32_t raw_x = 0;  // the place before clamping
    int32_t raw_y = 0;
    int32_t x = 0;  // the final place
    int32_t y = 0;
};

// The placement on a present monitor: default place centred on the whole monitor, or the saved place when it is
// usable (both ratios finite and within 0..1), then clamped into the usable area.
CapsulePlacement place_capsule(const MonitorGeometry& geometry, bool collapsed,
                               const std::optional<SavedWindowsCapsulePosition>& saved);

// x limited to bounds.left .. max(bounds.left, bounds.right - w); y likewise.
framework::PhysicalPosition clamp_into(const PhysicalRect& bounds, int32_t x, int32_t y, int32_t w, int32_t h);

// The ratios of a window at (x, y) of size w x h within bounds, each limited to 0..1.
SavedWindowsCapsulePosition ratios_within(const PhysicalRect& bounds, int32_t x, int32_t y, int32_t w, int32_t h);

// The logical place used when the foreground window's monitor is unknown: centred horizontally on the window's
// own monitor, bottom distance from its bottom edge.
framework::LogicalPosition fallback_logical_position(const framework::Monitor& monitor, bool collapsed);

}  // namespace qm::shell
