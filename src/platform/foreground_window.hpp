#pragma once
// Native top-level windows of the desktop as the capsule and the insertion paths see them: the foreground
// window, its owner process and thread, its title, its extended style, show / position / foreground requests and
// the focus window of a GUI thread. The calls and their answers follow Win32 (handles, 0 for none, UTF-16
// titles, WS_EX_* bits), so the logic above runs unchanged on either system.
//
// Windows implements this with the user32 calls of the same names. On an X display the window manager of the
// display answers (x11_desktop.hpp); without a display an in-process stand-in keeps a model of a desktop (windows
// of this and of other processes, the foreground, minimised state, refusals of a foreground switch) that the
// program and the tests drive.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

using NativeWindow = std::uintptr_t;  // 0: no window

inline constexpr std::uint32_t kWsExNoActivate = 0x0800'0000;
inline constexpr std::uint32_t kWsExTopmost = 0x0000'0008;

enum class ShowCommand { Hide, ShowNoActivate, Restore, ShowNormal };
enum class ZOrder { Topmost, NoTopmost };
// SetWindowPos flags used by the capsule.
inline constexpr std::uint32_t kSwpNoSize = 0x0001;
inline constexpr std::uint32_t kSwpNoMove = 0x0002;
inline constexpr std::uint32_t kSwpNoActivate = 0x0010;
inline constexpr std::uint32_t kSwpFrameChanged = 0x0020;
inline constexpr std::uint32_t kSwpShowWindow = 0x0040;
inline constexpr std::uint32_t kSwpHideWindow = 0x0080;

struct WindowThreadProcess {
    std::uint32_t thread_id = 0;
    std::uint32_t process_id = 0;
};

class WindowManager {
public:
    virtual ~WindowManager() = default;

    virtual std::uint32_t current_process_id() = 0;
    virtual NativeWindow foreground_window() = 0;
    // The top-level window whose title equals `title` exactly (any owner), or 0.
    virtual NativeWindow find_window_by_title(const std::u16string& title) = 0;
    // {0, 0} for a handle that is not a window.
    virtual WindowThreadProcess window_thread_process(NativeWindow window) = 0;
    virtual bool is_window(NativeWindow window) = 0;
    virtual bool is_iconic(NativeWindow window) = 0;
    // The title length in UTF-16 units (0 for none or an error) and the title itself (at most max_units units).
    virtual int window_text_length(NativeWindow window) = 0;
    virtual std::u16string window_text(NativeWindow window, int max_units) = 0;
    virtual std::uint32_t ex_style(NativeWindow window) = 0;
    virtual void set_ex_style(NativeWindow window, std::uint32_t style) = 0;
    virtual bool show_window(NativeWindow window, ShowCommand command) = 0;
    virtual bool set_window_pos(NativeWindow window, ZOrder order, std::uint32_t flags) = 0;
    virtual bool set_foreground_window(NativeWindow window) = 0;
    // The window with the keyboard focus in that GUI thread, or 0.
    virtual NativeWindow gui_thread_focus(std::uint32_t thread_id) = 0;
    // Tells the window manager about a top-level window of this program (by its native handle and title). A
    // desktop that sees the program's windows by itself has nothing to learn.
    virtual void announce_own_window(std::u16string_view title, NativeWindow window) {}
};

// The in-process desktop model.
class StandInDesktop final : public WindowManager {
public:
    struct NativeWindowState {
        std::u16string title;
        std::uint32_t process_id = 0;
        std::uint32_t thread_id = 0;
        std::uint32_t ex_style = 0;
        bool visible = false;
        bool topmost = false;
        bool iconic = false;
        NativeWindow focus_child = 0;  // the focused child of its thread, if any
        bool style_locked = false;     // set_ex_style has no effect (a window that refuses the style)
    };

    StandInDesktop();

    std::uint32_t current_process_id() override { return own_pid_; }
    NativeWindow foreground_window() override;
    NativeWindow find_window_by_title(const std::u16string& title) override;
    WindowThreadProcess window_thread_process(NativeWindow window) override;
    bool is_window(NativeWindow window) override;
    bool is_iconic(NativeWindow window) override;
    int window_text_length(NativeWindow window) override;
    std::u16string window_text(NativeWindow window, int max_units) override;
    std::uint32_t ex_style(NativeWindow window) override;
    void set_ex_style(NativeWindow window, std::uint32_t style) override;
    bool show_window(NativeWindow window, ShowCommand command) override;
    bool set_window_pos(NativeWindow window, ZOrder order, std::uint32_t flags) override;
    bool set_foreground_window(NativeWindow window) override;
    NativeWindow gui_thread_focus(std::uint32_t thread_id) override;

    // -- driving the model
    // Adds (or replaces) a window with a chosen handle; a new handle is made when `handle` is 0. Returns it.
    NativeWindow add_window(NativeWindowState state, NativeWindow handle = 0);
    // Adds a window of this process (the program's own windows register themselves this way).
    NativeWindow add_own_window(std::u16string title, NativeWindow handle = 0);
    // Adds the window as the program's own unless the model knows it already.
    void announce_own_window(std::u16string_view title, NativeWindow window) override;
    void remove_window(NativeWindow window);
    void set_foreground(NativeWindow window);
    // While set, set_foreground_window changes nothing and fails (Windows' foreground lock).
    void refuse_foreground_switch(bool refuse);
    std::optional<NativeWindowState> window(NativeWindow window) const;
    // The operations applied so far, as short texts ("show <h> hide", "pos <h> notopmost 0x93", ...).
    std::vector<std::string> operations() const;

private:
    mutable std::mutex mutex_;
    std::uint32_t own_pid_;
    std::map<NativeWindow, NativeWindowState> windows_;
    NativeWindow foreground_ = 0;
    NativeWindow next_handle_ = 0x10000;
    bool refuse_foreground_ = false;
    std::vector<std::string> operations_;
};

// The one stand-in desktop of this process.
std::shared_ptr<StandInDesktop> stand_in_desktop();
// The window manager of this process: the X display's when one is there, else the stand-in desktop.
std::shared_ptr<WindowManager> default_window_manager();

}  // namespace qm::platform
