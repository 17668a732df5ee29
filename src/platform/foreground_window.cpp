#include "platform/foreground_window.hpp"
#include "platform/x11_desktop.hpp"

#include <fmt/format.h>
#include <unistd.h>

namespace qm::platform {

namespace {
std::string_view show_name(ShowCommand c) {
    switch (c) {
        case ShowCommand::Hide: return "hide";
        case ShowCommand::ShowNoActivate: return "shownoactivate";
        case ShowCommand::Restore: return "restore";
        case ShowCommand::ShowNormal: return "shownormal";
    }
    return "?";
}
}  // namespace

StandInDesktop::StandInDesktop() : own_pid_(static_cast<std::uint32_t>(::getpid())) {}

NativeWindow StandInDesktop::foreground_window() {
    std::lock_guard lock(mutex_);
    return windows_.contains(foreground_) ? foreground_ : 0;
}

NativeWindow StandInDesktop::find_window_by_title(const std::u16string& title) {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, w] : windows_)
        if (w.title == title) return handle;
    return 0;
}

WindowThreadProcess StandInDesktop::window_thread_process(NativeWindow window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return {};
    return {it->second.thread_id, it->second.process_id};
}

bool StandInDesktop::is_window(NativeWindow window) {
    std::lock_guard lock(mutex_);
    return windows_.contains(window);
}

bool StandInDesktop::is_iconic(NativeWindow window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.iconic;
}

int StandInDesktop::window_text_length(NativeWindow window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? 0 : static_cast<int>(it->second.title.size());
}

std::u16string StandInDesktop::window_text(NativeWindow window, int max_units) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end() || max_units <= 1) return {};
    // Like GetWindowTextW: at most max_units - 1 units, the last one being the terminator.
    return it->second.title.substr(0, static_cast<std::size_t>(max_units - 1));
}

std::uint32_t StandInDesktop::ex_style(NativeWindow window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? 0 : it->second.ex_style;
}

void StandInDesktop::set_ex_style(NativeWindow window, std::uint32_t style) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    operations_.push_back(fmt::format("exstyle {:#x} {:#x}", window, style));
    if (!it->second.style_locked) it->second.ex_style = style;
}

bool StandInDesktop::show_window(NativeWindow window, ShowCommand command) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return false;
    operations_.push_back(fmt::format("show {:#x} {}", window, show_name(command)));
    const bool was_visible = it->second.visible;
    switch (command) {
        case ShowCommand::Hide: it->second.visible = false; break;
        case ShowCommand::ShowNoActivate: it->second.visible = true; break;
        case ShowCommand::Restore:
            it->second.iconic = false;
            it->second.visible = true;
            break;
        case ShowCommand::ShowNormal:
            it->second.iconic = false;
            it->second.visible = true;
            foreground_ = window;
            break;
    }
    return was_visible;
}

bool StandInDesktop::set_window_pos(NativeWindow window, ZOrder order, std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return false;
    operations_.push_back(
        fmt::format("pos {:#x} {} {:#x}", window, order == ZOrder::Topmost ? "topmost" : "notopmost", flags));
    it->second.topmost = order == ZOrder::Topmost;
    if (flags & kSwpShowWindow) it->second.visible = true;
    if (flags & kSwpHideWindow) it->second.visible = false;
    return true;
}

bool StandInDesktop::set_foreground_window(NativeWindow window) {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(window)) return false;
    operations_.push_back(fmt::format("foreground {:#x}", window));
    if (refuse_foreground_) return false;
    foreground_ = window;
    return true;
}

NativeWindow StandInDesktop::gui_thread_focus(std::uint32_t thread_id) {
    std::lock_guard lock(mutex_);
    if (thread_id == 0) return 0;
    auto it = windows_.find(foreground_);
    if (it != windows_.end() && it->second.thread_id == thread_id) {
        if (it->second.focus_child != 0 && windows_.contains(it->second.focus_child)) return it->second.focus_child;
        return foreground_;
    }
    for (const auto& [handle, w] : windows_)
        if (w.thread_id == thread_id && w.focus_child != 0) return w.focus_child;
    return 0;
}

NativeWindow StandInDesktop::add_window(NativeWindowState state, NativeWindow handle) {
    std::lock_guard lock(mutex_);
    if (handle == 0) handle = next_handle_++;
    windows_[handle] = std::move(state);
    return handle;
}

void StandInDesktop::announce_own_window(std::u16string_view title, NativeWindow window) {
    if (window != 0 && !is_window(window)) add_own_window(std::u16string(title), window);
}

NativeWindow StandInDesktop::add_own_window(std::u16string title, NativeWindow handle) {
    NativeWindowState state;
    state.title = std::move(title);
    state.process_id = own_pid_;
    state.thread_id = 1;
    return add_window(std::move(state), handle);
}

void StandInDesktop::remove_window(NativeWindow window) {
    std::lock_guard lock(mutex_);
    windows_.erase(window);
    if (foreground_ == window) foreground_ = 0;
}

void StandInDesktop::set_foreground(NativeWindow window) {
    std::lock_guard lock(mutex_);
    foreground_ = window;
}

void StandInDesktop::refuse_foreground_switch(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_foreground_ = refuse;
}

std::optional<StandInDesktop::NativeWindowState> StandInDesktop::window(NativeWindow window) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> StandInDesktop::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

std::shared_ptr<StandInDesktop> stand_in_desktop() {
    static auto desktop = std::make_shared<StandInDesktop>();
    return desktop;
}

std::shared_ptr<WindowManager> default_window_manager() {
    // On an X display the windows are the display's own; elsewhere the in-process model stands in.
    static std::shared_ptr<WindowManager> manager = [] {
        if (auto x = open_x11_desktop()) return x;
        return std::shared_ptr<WindowManager>(stand_in_desktop());
    }();
    return manager;
}

}  // namespace qm::platform
