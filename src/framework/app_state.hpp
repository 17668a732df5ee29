#pragma once
// Inside of the application: the state behind AppHandle, Window and TrayIcon. Only the files of framework/
// include this.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "framework/app.hpp"
#include "platform/injected_failures.hpp"

namespace qm::framework {

class BridgeServer;

struct WindowState {
    std::weak_ptr<AppState> app;
    WindowConfig config;
    std::string token;  // names the window to the bridge

    mutable std::mutex mutex;
    bool destroyed = false;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool always_on_top = false;
    bool decorations = true;
    bool skip_taskbar = false;
    bool ignore_cursor_events = false;
    std::string title;
    std::optional<Theme> theme;
    PhysicalPosition position;
    PhysicalSize size;
    Window::Counters counters;
    platform::SharedInjectedFailures failures;  // failures a test asked for, per operation
};

struct TrayState {
    std::weak_ptr<AppState> app;
    std::string id;
    mutable std::mutex mutex;
    std::optional<Icon> icon;
    std::optional<Menu> menu;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    bool visible = true;
    bool show_menu_on_left_click = true;
    int menu_set_count = 0;
    MenuEventHandler on_menu_event;
    TrayIconEventHandler on_tray_icon_event;
    platform::SharedInjectedFailures failures;  // failures a test asked for, per operation
};

struct AppState {
    AppConfig config;
    std::weak_ptr<AppState> self;

    // main-thread queue
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<std::function<void()>> jobs;
    bool loop_running = false;
    bool loop_ended = false;
    std::thread::id main_thread;
    std::optional<int> exit_code;
    bool restart_requested = false;

    // everything else, under one lock held only for table changes
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<WindowState>> windows;
    std::vector<Monitor> monitors;
    std::vector<std::shared_ptr<TrayState>> trays;
    struct ManagedState {
        std::type_index type;
        std::string name;
        std::shared_ptr<void> object;
    };
    std::vector<ManagedState> states;
    std::map<uint64_t, std::pair<std::string, AppHandle::Listener>> listeners;
    uint64_t next_listener = 1;
    InvokeHandler invoke_handler;
    SetupHandler setup;
    RunEventHandler run_event_handler;

    std::vector<std::unique_ptr<Plugin>> plugins;  // fixed after build
    std::unique_ptr<BridgeServer> bridge;
    std::string bridge_origin;
    // What decides on the pages' calls, with the windows' queues for the main thread; made with the bridge.
    std::shared_ptr<PageCallGate> page_call_gate;
    // Headless: every window's page address (with its token) is printed to standard output when it is created.
    bool print_page_addresses = false;
    platform::SharedInjectedFailures failures;  // failures a test asked for, per operation

    AppState();
    ~AppState();

    std::shared_ptr<AppState> shared() { return self.lock(); }
    // The main thread's side of the queue: runs the oldest waiting job (what it throws is logged); false when none
    // waited. The loop runs them; while the toolkit holds the main thread in a loop of its own, the display runs the
    // pages' calls alone (display_gtk.cpp).
    bool run_next_job();
    std::size_t waiting_jobs();
    bool exit_requested();
    // Delivers a run event to the callback (main thread only).
    void deliver(RunEvent& event);
    // Posts a window event for delivery on the main thread (CloseRequested is handled by the caller).
    void post_window_event(const std::string& label, WindowEventKind kind);
    void remove_window(const std::shared_ptr<WindowState>& window);
    std::optional<std::string> label_for_token(std::string_view token) const;
    std::shared_ptr<WindowState> create_window_state(WindowConfig config);
    void set_focused(const WindowState* window);
};

// The monitor holding the point, else the nearest one.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, int32_t x, int32_t y);

}  // namespace qm::framework
