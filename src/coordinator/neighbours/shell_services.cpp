#include "coordinator/neighbours/shell_services.hpp"

namespace qm::coord {

namespace {
MonitorInfo info_of(const framework::Monitor& m) {
    MonitorInfo info;
    // The stand-in's monitors have no native handle: their position names them.
    info.handle = (static_cast<std::uintptr_t>(static_cast<std::uint32_t>(m.position.x)) << 32) |
                  static_cast<std::uint32_t>(m.position.y);
    info.work_area = m.work_area;
    info.monitor = {m.position.x, m.position.y, m.position.x + static_cast<int32_t>(m.size.width),
                    m.position.y + static_cast<int32_t>(m.size.height)};
    info.scale = m.scale_factor;
    return info;
}
}  // namespace

std::optional<MonitorInfo> FrameworkShellServices::current_monitor_info(const framework::AppHandle& app) {
    auto focused = app.focused_window();
    if (!focused) return std::nullopt;
    auto window = app.get_window(*focused);
    if (!window) return std::nullopt;
    auto monitor = window->current_monitor();
    if (!monitor || !*monitor) return std::nullopt;
    return info_of(**monitor);
}

Result<std::optional<MonitorInfo>> FrameworkShellServices::capsule_monitor_info(framework::Window& capsule) {
    auto monitor = capsule.current_monitor();
    if (!monitor) return fail(monitor.error());
    if (!*monitor) return std::optional<MonitorInfo>();
    return std::optional<MonitorInfo>(info_of(**monitor));
}

Status FrameworkShellServices::restore_capsule_position(const framework::AppHandle&, framework::Window&) {
    return fail(std::string(kPlacementUnavailable));
}

std::shared_ptr<RecorderHandle> FrameworkShellServices::take_mic_preview_recorder(const framework::AppHandle&) {
    return nullptr;
}

}  // namespace qm::coord
