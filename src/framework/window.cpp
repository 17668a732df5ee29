#include "framework/window.hpp"

#include <cmath>

#include "framework/app_state.hpp"
#include "framework/bridge_server.hpp"

namespace qm::framework {

namespace {

constexpr const char* kWindowNotFound = "window not found";

uint32_t to_physical(double logical, double scale) {
    double v = std::round(logical * scale);
    if (!(v >= 1)) return 1;
    if (v > 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

int32_t to_physical_pos(double logical, double scale) {
    double v = std::round(logical * scale);
    if (std::isnan(v)) return 0;
    if (v > 2147483647.0) return 2147483647;
    if (v < -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(v);
}

// Runs `op` under the window's lock unless the window is gone or a failure is due.
template <class F>
auto with_window(const std::shared_ptr<WindowState>& w, std::string_view op, F f) -> decltype(f()) {
    if (auto failure = w->failures.take(op)) return std::unexpected(Error(*failure));
    std::lock_guard lock(w->mutex);
    if (w->destroyed) return std::unexpected(Error(kWindowNotFound));
    return f();
}

std::vector<Monitor> monitors_of(const WindowState& w) {
    if (auto app = w.app.lock()) {
        std::lock_guard lock(app->mutex);
        return app->monitors;
    }
    return {};
}

// Caller holds w.mutex.
std::optional<Monitor> monitor_of_locked(const WindowState& w, const std::vector<Monitor>& monitors) {
    int64_t cx = static_cast<int64_t>(w.position.x) + w.size.width / 2;
    int64_t cy = static_cast<int64_t>(w.position.y) + w.size.height / 2;
    cx = std::clamp<int64_t>(cx, INT32_MIN, INT32_MAX);
    cy = std::clamp<int64_t>(cy, INT32_MIN, INT32_MAX);
    return monitor_at(monitors, static_cast<int32_t>(cx), static_cast<int32_t>(cy));
}

double scale_locked(const WindowState& w, const std::vector<Monitor>& monitors) {
    auto m = monitor_of_locked(w, monitors);
    return m ? std::max(m->scale_factor, 0.1) : 1.0;
}

void post(const std::shared_ptr<WindowState>& w, WindowEventKind kind) {
    if (auto app = w->app.lock()) app->post_window_event(w->config.label, kind);
}

}  // namespace

Window::Window(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}

const std::string& Window::label() const { return state_->config.label; }

std::string Window::url() const {
    auto app = state_->app.lock();
    if (!app) return {};
    std::string origin;
    {
        std::lock_guard lock(app->mutex);
        origin = app->bridge_origin;
    }
    if (origin.empty()) return {};
    std::string page = state_->config.url;
    if (!page.starts_with('/')) page = "/" + page;
    return origin + page + "#qm-token=" + state_->token;
}

Status Window::show() {
    bool focus_now = false;
    auto result = with_window(state_, "show", [&]() -> Status {
        state_->counters.show++;
        if (!state_->visible && state_->config.focus) focus_now = true;
        state_->visible = true;
        return {};
    });
    if (result && focus_now) {
        // A window that takes the focus when shown gets it without counting as a set_focus call.
        bool gained = false;
        {
            std::lock_guard lock(state_->mutex);
            gained = !state_->focused && !state_->destroyed;
            if (gained) state_->focused = true;
        }
        if (gained) {
            if (auto app = state_->app.lock()) app->set_focused(state_.get());
            post(state_, WindowEventKind::Focused);
        }
    }
    return result;
}

Status Window::hide() {
    bool lost_focus = false;
    auto result = with_window(state_, "hide", [&]() -> Status {
        state_->counters.hide++;
        state_->visible = false;
        lost_focus = state_->focused;
        state_->focused = false;
        return {};
    });
    if (result && lost_focus) post(state_, WindowEventKind::Unfocused);
    return result;
}

Status Window::set_focus() {
    bool gained = false;
    auto result = with_window(state_, "set_focus", [&]() -> Status {
        state_->counters.set_focus++;
        if (!state_->visible) return {};  // a hidden window cannot take the focus
        gained = !state_->focused;
        state_->focused = true;
        state_->minimized = false;
        return {};
    });
    if (result && gained) {
        if (auto app = state_->app.lock()) app->set_focused(state_.get());
        post(state_, WindowEventKind::Focused);
    }
    return result;
}

Status Window::minimize() {
    return with_window(state_, "minimize", [&]() -> Status {
        state_->minimized = true;
        state_->focused = false;
        return {};
    });
}

Status Window::unminimize() {
    return with_window(state_, "unminimize", [&]() -> Status {
        state_->counters.unminimize++;
        state_->minimized = false;
        return {};
    });
}

Status Window::maximize() {
    return with_window(state_, "maximize", [&]() -> Status {
        state_->maximized = true;
        return {};
    });
}

Status Window::unmaximize() {
    return with_window(state_, "unmaximize", [&]() -> Status {
        state_->maximized = false;
        return {};
    });
}

Result<bool> Window::is_visible() const {
    return with_window(state_, "is_visible", [&]() -> Result<bool> { return state_->visible; });
}
Result<bool> Window::is_focused() const {
    return with_window(state_, "is_focused", [&]() -> Result<bool> { return state_->focused; });
}
Result<bool> Window::is_minimized() const {
    return with_window(state_, "is_minimized", [&]() -> Result<bool> { return state_->minimized; });
}
Result<bool> Window::is_maximized() const {
    return with_window(state_, "is_maximized", [&]() -> Result<bool> { return state_->maximized; });
}

Status Window::set_size(LogicalSize size) {
    auto monitors = monitors_of(*state_);
    auto result = with_window(state_, "set_size", [&]() -> Status {
        double s = scale_locked(*state_, monitors);
        state_->size = {to_physical(size.width, s), to_physical(size.height, s)};
        return {};
    });
    if (result) post(state_, WindowEventKind::Resized);
    return result;
}

Status Window::set_size(PhysicalSize size) {
    auto result = with_window(state_, "set_size", [&]() -> Status {
        state_->size = {std::max<uint32_t>(1, size.width), std::max<uint32_t>(1, size.height)};
        return {};
    });
    if (result) post(state_, WindowEventKind::Resized);
    return result;
}

Status Window::set_position(LogicalPosition position) {
    auto monitors = monitors_of(*state_);
    auto result = with_window(state_, "set_position", [&]() -> Status {
        double s = scale_locked(*state_, monitors);
        state_->position = {to_physical_pos(position.x, s), to_physical_pos(position.y, s)};
        return {};
    });
    if (result) post(state_, WindowEventKind::Moved);
    return result;
}

Status Window::set_position(PhysicalPosition position) {
    auto result = with_window(state_, "set_position", [&]() -> Status {
        state_->position = position;
        return {};
    });
    if (result) post(state_, WindowEventKind::Moved);
    return result;
}

Result<PhysicalPosition> Window::outer_position() const {
    return with_window(state_, "outer_position", [&]() -> Result<PhysicalPosition> { return state_->position; });
}
Result<PhysicalSize> Window::outer_size() const {
    return with_window(state_, "outer_size", [&]() -> Result<PhysicalSize> { return state_->size; });
}
Result<PhysicalSize> Window::inner_size() const {
    return with_window(state_, "inner_size", [&]() -> Result<PhysicalSize> { return state_->size; });
}
Result<double> Window::scale_factor() const {
    auto monitors = monitors_of(*state_);
    return with_window(state_, "scale_factor", [&]() -> Result<double> {
        auto m = monitor_of_locked(*state_, monitors);
        return m ? m->scale_factor : 1.0;
    });
}
Result<std::optional<Monitor>> Window::current_monitor() const {
    auto monitors = monitors_of(*state_);
    return with_window(state_, "current_monitor",
                       [&]() -> Result<std::optional<Monitor>> { return monitor_of_locked(*state_, monitors); });
}

Status Window::set_always_on_top(bool on) {
    return with_window(state_, "set_always_on_top", [&]() -> Status {
        state_->always_on_top = on;
        return {};
    });
}
Result<bool> Window::is_always_on_top() const {
    return with_window(state_, "is_always_on_top", [&]() -> Result<bool> { return state_->always_on_top; });
}
Status Window::set_decorations(bool on) {
    return with_window(state_, "set_decorations", [&]() -> Status {
        state_->decorations = on;
        return {};
    });
}
Result<bool> Window::is_decorated() const {
    return with_window(state_, "is_decorated", [&]() -> Result<bool> { return state_->decorations; });
}
Status Window::set_skip_taskbar(bool skip) {
    return with_window(state_, "set_skip_taskbar", [&]() -> Status {
        state_->skip_taskbar = skip;
        return {};
    });
}
Result<bool> Window::skips_taskbar() const {
    return with_window(state_, "skips_taskbar", [&]() -> Result<bool> { return state_->skip_taskbar; });
}
Status Window::set_title(std::string title) {
    return with_window(state_, "set_title", [&]() -> Status {
        state_->title = std::move(title);
        return {};
    });
}
Result<std::string> Window::title() const {
    return with_window(state_, "title", [&]() -> Result<std::string> { return state_->title; });
}
Status Window::set_theme(std::optional<Theme> theme) {
    auto result = with_window(state_, "set_theme", [&]() -> Status {
        state_->theme = theme;
        return {};
    });
    if (result) post(state_, WindowEventKind::ThemeChanged);
    return result;
}
Result<Theme> Window::theme() const {
    return with_window(state_, "theme", [&]() -> Result<Theme> { return state_->theme.value_or(Theme::Light); });
}
Status Window::set_ignore_cursor_events(bool ignore) {
    return with_window(state_, "set_ignore_cursor_events", [&]() -> Status {
        state_->ignore_cursor_events = ignore;
        return {};
    });
}
Result<NativeHandle> Window::native_handle() const {
    return with_window(state_, "native_handle", [&]() -> Result<NativeHandle> {
        return NativeHandle{NativeHandleKind::StandIn, reinterpret_cast<uintptr_t>(state_.get())};
    });
}

Status Window::close() {
    {
        if (auto failure = state_->failures.take("close")) return fail(*failure);
        std::lock_guard lock(state_->mutex);
        if (state_->destroyed) return fail(kWindowNotFound);
    }
    auto app = state_->app.lock();
    if (!app) return destroy();
    AppHandle handle(app);
    auto weak = std::weak_ptr<WindowState>(state_);
    auto status = handle.run_on_main_thread([weak, app] {
        auto w = weak.lock();
        if (!w) return;
        {
            std::lock_guard lock(w->mutex);
            if (w->destroyed) return;
        }
        RunEvent event;
        event.kind = RunEvent::Kind::WindowEvent;
        event.label = w->config.label;
        event.window_event = WindowEventKind::CloseRequested;
        app->deliver(event);
        if (!event.close_prevented()) (void)Window(w).destroy();
    });
    if (!status) return destroy();
    return {};
}

Status Window::destroy() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->destroyed) return fail(kWindowNotFound);
        state_->destroyed = true;
        state_->visible = false;
        state_->focused = false;
    }
    if (auto app = state_->app.lock()) {
        app->remove_window(state_);
        {
            // The page of a destroyed window goes with it: its sessions end, its token opens none.
            std::lock_guard lock(app->mutex);
            if (app->bridge) app->bridge->close_sessions(state_->config.label);
        }
        app->post_window_event(state_->config.label, WindowEventKind::Destroyed);
    }
    return {};
}

bool Window::is_destroyed() const {
    std::lock_guard lock(state_->mutex);
    return state_->destroyed;
}

Window::Counters Window::counters() const {
    std::lock_guard lock(state_->mutex);
    return state_->counters;
}

void Window::inject_failure(std::string op, std::string message, int times) {
    state_->failures.add(std::move(op), std::move(message), times);
}

}  // namespace qm::framework
