#include "lib/capsule/capsule_window.hpp"

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "framework/event_names.hpp"
#include "logging/logger.hpp"
#include "platform/known_folders.hpp"

namespace qm::shell {
namespace fs = std::filesystem;
using framework::NativeHandleKind;

std::atomic<bool>& capsule_collapsed() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::string capsule_monitor_error() { return "无法确定胶囊所在显示器"; }

namespace {

MonitorGeometry geometry_of(const std::optional<framework::Monitor>& m) {
    MonitorGeometry g;
    if (!m) return g;
    g.present = true;
    g.scale = std::max(m->scale_factor, 0.1);
    g.monitor = {m->position.x, m->position.y, sat_add(m->position.x, static_cast<int32_t>(m->size.width)),
                 sat_add(m->position.y, static_cast<int32_t>(m->size.height))};
    g.work = m->work_area;
    return g;
}

// The centre of a window's rectangle, saturating at the 32-bit range.
std::pair<int32_t, int32_t> centre_of(framework::PhysicalPosition p, framework::PhysicalSize s) {
    return {sat_add(p.x, static_cast<int32_t>(s.width / 2)), sat_add(p.y, static_cast<int32_t>(s.height / 2))};
}

}  // namespace

MonitorGeometry current_monitor_info(const framework::AppHandle& app) {
    if (auto label = app.focused_window()) {
        if (auto window = app.get_window(*label)) {
            if (auto monitor = window->current_monitor(); monitor && *monitor) return geometry_of(*monitor);
        }
    }
    // No foreground window of ours: the nearest monitor of a null window is the primary one.
    return geometry_of(app.primary_monitor());
}

MonitorGeometry monitor_info_at_point(const framework::AppHandle& app, int32_t x, int32_t y) {
    return geometry_of(app.monitor_from_point(x, y));
}

TextResult<fs::path> capsule_position_path(const framework::AppHandle& app) {
    auto roaming = platform::roaming_app_data();
    if (!roaming) return std::unexpected(std::string(kCapsuleConfigDirError) + "unknown path");
    return *roaming / app.identifier() / kCapsulePositionFile;
}

Status restore_capsule_position(const framework::AppHandle& app, framework::Window& capsule) {
    const bool collapsed = capsule_collapsed().load();
    const CapsuleMetrics m = capsule_metrics(collapsed);
    MonitorGeometry g = current_monitor_info(app);
    if (!g.present) {
        auto monitor = capsule.current_monitor();
        if (!monitor) return fail(monitor.error());
        if (!*monitor) return {};
        if (auto sized = capsule.set_size(framework::LogicalSize{m.width, m.height}); !sized) return sized;
        return capsule.set_position(fallback_logical_position(**monitor, collapsed));
    }

    std::optional<SavedWindowsCapsulePosition> saved;
    if (auto path = capsule_position_path(app)) {
        if (auto bytes = read_file_bytes(*path)) {
            if (auto parsed = parse_saved_capsule_position(*bytes)) saved = *parsed;
        }
    }
    const CapsulePlacement p = place_capsule(g, collapsed, saved);
    if (auto sized = capsule.set_size(framework::PhysicalSize{static_cast<uint32_t>(p.width),
                                                              static_cast<uint32_t>(p.height)});
        !sized)
        return sized;
    const PhysicalRect b = usable_area(g);
    log::debug(
        "[capsule] win position: mon=({},{})..({},{}) work=({},{})..({},{}) scale={:.2f} size=({}x{}) -> "
        "raw=({},{}) clamped=({},{})",
        g.monitor.left, g.monitor.top, g.monitor.right, g.monitor.bottom, b.left, b.top, b.right, b.bottom, g.scale,
        p.width, p.height, p.raw_x, p.raw_y, p.x, p.y);
    return capsule.set_position(framework::PhysicalPosition{p.x, p.y});
}

bool show_capsule_without_focus(framework::Window& capsule) {
    // The capsule must never take the focus from the application the user is typing in: keep it on top and show
    // it without focusing (the capsule is created with focus off).
    (void)capsule.set_always_on_top(true);
    (void)capsule.show();
    auto visible = capsule.is_visible();
    if (visible && *visible) return true;
    log::warn("[capsule] no-activate show failed; falling back to window.show()");
    (void)capsule.show();
    visible = capsule.is_visible();
    return visible && *visible;
}

Status apply_mica_backdrop(framework::Window& window) {
    auto handle = window.native_handle();
    if (!handle) return fail(handle.error());
    if (handle->kind != NativeHandleKind::Win32) return fail("\"apply_mica()\" is only available on Windows");
    // A Win32 window only exists in the Windows build, which sets the backdrop through DWM.
    return fail("\"apply_mica()\" is only available on Windows");
}

void apply_caption_theme(framework::Window& window, bool dark) {
    auto handle = window.native_handle();
    if (!handle) {
        log::warn("[main] read raw window handle for caption theme failed: {}", handle.error().message());
        return;
    }
    if (handle->kind != NativeHandleKind::Win32) {
        log::warn("[main] unexpected raw window handle for caption theme: StandIn({:#x})", handle->value);
        return;
    }
}

void bring_window_to_front(framework::Window& window) {
    if (auto shown = window.show(); !shown) log::warn("[main] show failed: {}", shown.error().message());
    (void)window.unminimize();
    (void)window.set_focus();
}

TextStatus set_windows_capsule_collapsed(const framework::AppHandle& app, bool collapsed) {
    capsule_collapsed().exchange(collapsed);
    auto capsule = app.get_window(window::kCapsule);
    if (!capsule) return std::unexpected(std::string(kCapsuleMissing));
    auto pos = capsule->outer_position();
    if (!pos) return std::unexpected(pos.error().message());
    auto size = capsule->outer_size();
    if (!size) return std::unexpected(size.error().message());
    auto scale = capsule->scale_factor();
    if (!scale) return std::unexpected(scale.error().message());

    const CapsuleMetrics m = capsule_metrics(collapsed);
    const int32_t nw = std::max(1, round_i32(m.width * *scale));
    const int32_t nh = std::max(1, round_i32(m.height * *scale));
    auto [cx, cy] = centre_of(*pos, *size);
    MonitorGeometry g = monitor_info_at_point(app, cx, cy);
    if (!g.present) g = current_monitor_info(app);
    if (!g.present) return std::unexpected(capsule_monitor_error());

    if (auto sized = capsule->set_size(framework::PhysicalSize{static_cast<uint32_t>(nw), static_cast<uint32_t>(nh)});
        !sized)
        return std::unexpected(sized.error().message());
    auto place = clamp_into(usable_area(g), sat_sub(cx, nw / 2), sat_sub(cy, nh / 2), nw, nh);
    if (auto moved = capsule->set_position(place); !moved) return std::unexpected(moved.error().message());
    log::info("[capsule] Windows collapsed={} size={}x{}", collapsed, nw, nh);
    return {};
}

TextStatus save_windows_capsule_position(const framework::AppHandle& app) {
    auto capsule = app.get_window(window::kCapsule);
    if (!capsule) return std::unexpected(std::string(kCapsuleMissing));
    auto pos = capsule->outer_position();
    if (!pos) return std::unexpected(pos.error().message());
    auto size = capsule->outer_size();
    if (!size) return std::unexpected(size.error().message());
    auto [cx, cy] = centre_of(*pos, *size);
    MonitorGeometry g = monitor_info_at_point(app, cx, cy);
    if (!g.present) g = current_monitor_info(app);
    if (!g.present) return std::unexpected(capsule_monitor_error());
    const auto ratios = ratios_within(usable_area(g), pos->x, pos->y, static_cast<int32_t>(size->width),
                                      static_cast<int32_t>(size->height));
    auto path = capsule_position_path(app);
    if (!path) return std::unexpected(path.error());
    // Written whole or not at all: a failed save keeps the place saved before.
    if (auto written = write_file_atomically(*path, serialize_saved_capsule_position(ratios)); !written) {
        const auto& error = written.error();
        return std::unexpected(error.code() ? error.code().message() : error.message());
    }
    log::info("[capsule] saved Windows drag position ratio=({:.3f},{:.3f})", ratios.xRatio, ratios.yRatio);
    return {};
}

TextStatus reset_windows_capsule_position(const framework::AppHandle& app) {
    auto path = capsule_position_path(app);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    if (auto capsule = app.get_window(window::kCapsule)) {
        if (auto placed = restore_capsule_position(app, *capsule); !placed)
            return std::unexpected(placed.error().message());
    }
    log::info("[capsule] reset Windows drag position");
    return {};
}

TextStatus hide_capsule_window(const framework::AppHandle& app) {
    auto capsule = app.get_window(window::kCapsule);
    if (!capsule) return std::unexpected(std::string(kCapsuleMissing));
    if (auto hidden = capsule->hide(); !hidden) return std::unexpected(kCapsuleHideFailed + hidden.error().message());
    return {};
}

void set_windows_caption_theme(const framework::AppHandle& app, bool dark) {
    if (auto main = app.get_window(window::kMain)) apply_caption_theme(*main, dark);
}

void show_main_window(const framework::AppHandle& app) {
    if (auto main = app.get_window(window::kMain)) bring_window_to_front(*main);
}

}  // namespace qm::shell
