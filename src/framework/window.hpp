#pragma once
// Labelled windows of the desktop application and the geometry types they use.
//
// A `Window` is a cheap, copyable handle to one window's state (shared with the application). Every operation is
// thread-safe and takes effect at once on the window's state; window events that follow from an operation (a close
// request, focus changes) are delivered to the run-event callback on the main thread. After the window is
// destroyed every operation fails with "window not found" (the window's label is kept for messages).
//
// When the program runs on a display, a real view (if one is attached) follows the state; headless, the state is
// all there is, which is what the tests read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qm::framework {

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// A rectangle in physical pixels; right and bottom are exclusive.
struct PhysicalRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool operator==(const PhysicalRect&) const = default;
};

// One monitor of the desktop: its whole rectangle, its work area (without task bars) and its scale factor
// (effective DPI / 96).
struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalRect work_area;
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

enum class Theme { Light, Dark };

// What kind of native handle a window has. This application's windows are not Win32 windows; code that needs a
// Win32 handle (backdrops, caption colours) reports its own "not supported" error for them.
enum class NativeHandleKind { Win32, StandIn };
struct NativeHandle {
    NativeHandleKind kind = NativeHandleKind::StandIn;
    uintptr_t value = 0;
};

// The settings a window is created with (declared windows come from the application configuration, the run-time
// windows `qa` and `lark-computer` are created by the code that needs them with AppHandle::create_window).
struct WindowConfig {
    std::string label;
    // The page, relative to the application's origin: "index.html", "index.html?window=capsule".
    std::string url = "index.html";
    std::string title;
    LogicalSize size{800, 600};
    std::optional<LogicalSize> min_size;
    std::optional<LogicalPosition> position;  // none: the framework centres it on the primary monitor
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus = true;     // takes the focus when shown
    bool visible = false;  // created hidden unless set
    std::optional<Theme> theme;
};

struct WindowState;  // shared between the application and the handles

class Window {
public:
    explicit Window(std::shared_ptr<WindowState> state);

    const std::string& label() const;
    // The window's page address on the bridge, with its token: "http://127.0.0.1:<port>/index.html#qm-token=...".
    // Empty while the bridge is not running. Do not log it (it carries the window's token).
    std::string url() const;

    // Visibility, focus and minimise state.
    Status show();
    Status hide();
    Status set_focus();
    Status minimize();
    Status unminimize();
    Status maximize();
    Status unmaximize();
    Result<bool> is_visible() const;
    Result<bool> is_focused() const;
    Result<bool> is_minimized() const;
    Result<bool> is_maximized() const;

    // Geometry. Logical values are multiplied by the scale factor of the window's monitor.
    Status set_size(LogicalSize size);
    Status set_size(PhysicalSize size);
    Status set_position(LogicalPosition position);
    Status set_position(PhysicalPosition position);
    Result<PhysicalPosition> outer_position() const;
    Result<PhysicalSize> outer_size() const;
    Result<PhysicalSize> inner_size() const;
    Result<double> scale_factor() const;
    // The monitor that holds the window's centre (the nearest one when none holds it); none when the desktop has
    // no monitors.
    Result<std::optional<Monitor>> current_monitor() const;

    // Other properties.
    Status set_always_on_top(bool on);
    Result<bool> is_always_on_top() const;
    Status set_decorations(bool on);
    Result<bool> is_decorated() const;
    Status set_skip_taskbar(bool skip);
    Result<bool> skips_taskbar() const;
    Status set_title(std::string title);
    Result<std::string> title() const;
    Status set_theme(std::optional<Theme> theme);
    Result<Theme> theme() const;  // the window's own theme, else the system theme (light)
    Status set_ignore_cursor_events(bool ignore);
    Result<NativeHandle> native_handle() const;

    // Asks to close the window: the run-event callback receives a CloseRequested window event on the main thread
    // and may refuse it (RunEvent::prevent_close); otherwise the window is destroyed. Returns at once.
    Status close();
    // Destroys the window at once, without a close request.
    Status destroy();
    bool is_destroyed() const;

    // Counts of calls made on this window, for tests that assert how often a window was brought forward.
    struct Counters {
        int show = 0;
        int hide = 0;
        int set_focus = 0;
        int unminimize = 0;
    };
    Counters counters() const;

    // Test hook: the next `times` calls of operation `op` ("show", "hide", "set_focus", "unminimize",
    // "set_size", "set_position", "outer_position", "outer_size", "scale_factor", "current_monitor",
    // "native_handle", ...) fail with `message`.
    void inject_failure(std::string op, std::string message, int times = 1);

    std::shared_ptr<WindowState> state() const { return state_; }

private:
    std::shared_ptr<WindowState> state_;
};

}  // namespace qm::framework
