// Real windows on a display: each window of the stand-in gets a GTK window with a WebKit view on its page
// address. The window state stays the truth; the views follow it on every turn of the main loop.
#ifdef QM_HAVE_WEBKIT

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "framework/app_state.hpp"
#include "framework/display.hpp"
#include "logging/logger.hpp"

namespace qm::framework {

namespace {

struct View {
    GtkWidget* window = nullptr;
    std::weak_ptr<WindowState> state;
    bool shown = false;
    bool focused = false;
    PhysicalSize size;
    PhysicalPosition position;
    bool above = false;
};

// Main thread only.
bool g_available = false;
std::map<std::string, View> g_views;

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<WindowState>*>(data);
    if (auto state = weak->lock()) (void)Window(state).close();  // the run-event callback decides
    return TRUE;  // the GTK window stays until the stand-in destroys it
}

void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowState>*>(data); }

}  // namespace

bool display_available() { return g_available; }

void display_init(const AppHandle& app) {
    if (!app.config().allow_display) return;
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return;
    if (!gtk_init_check(nullptr, nullptr)) {
        qm::log::warn("[framework] display present but GTK could not start; running headless");
        return;
    }
    g_available = true;
}

// Windows may be created from any thread; their views are made on the main thread by the next pump.
static std::mutex g_pending_mutex;
static std::vector<std::weak_ptr<WindowState>> g_pending;

static void create_view(const Window& window) {
    const auto& cfg = window.state()->config;
    View view;
    view.state = window.state();
    view.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(view.window), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(view.window), static_cast<int>(cfg.size.width),
                                static_cast<int>(cfg.size.height));
    gtk_window_set_resizable(GTK_WINDOW(view.window), cfg.resizable);
    gtk_window_set_decorated(GTK_WINDOW(view.window), cfg.decorations);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(view.window), cfg.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(view.window), cfg.focus);
    if (cfg.min_size)
        gtk_widget_set_size_request(view.window, static_cast<int>(cfg.min_size->width),
                                    static_cast<int>(cfg.min_size->height));
    GtkWidget* web = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(view.window), web);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web), window.url().c_str());
    g_signal_connect_data(view.window, "delete-event", G_CALLBACK(on_delete),
                          new std::weak_ptr<WindowState>(window.state()), free_weak, GConnectFlags(0));
    gtk_widget_show(web);
    g_views[cfg.label] = view;
}

void display_window_created(const AppHandle&, const Window& window) {
    if (!g_available) return;
    std::lock_guard lock(g_pending_mutex);
    g_pending.push_back(window.state());
}

void display_pump() {
    if (!g_available) return;
    std::vector<std::weak_ptr<WindowState>> pending;
    {
        std::lock_guard lock(g_pending_mutex);
        pending.swap(g_pending);
    }
    for (const auto& weak : pending)
        if (auto state = weak.lock(); state && !Window(state).is_destroyed()) create_view(Window(state));
    for (auto it = g_views.begin(); it != g_views.end();) {
        auto& view = it->second;
        auto state = view.state.lock();
        if (!state || Window(state).is_destroyed()) {
            gtk_widget_destroy(view.window);
            it = g_views.erase(it);
            continue;
        }
        bool visible, focused, above;
        PhysicalSize size;
        PhysicalPosition position;
        {
            std::lock_guard lock(state->mutex);
            visible = state->visible && !state->minimized;
            focused = state->focused;
            above = state->always_on_top;
            size = state->size;
            position = state->position;
        }
        Window window(state);
        double scale = 1.0;
        if (auto s = window.scale_factor()) scale = std::max(*s, 0.1);
        if (visible != view.shown) {
            if (visible)
                gtk_widget_show(view.window);
            else
                gtk_widget_hide(view.window);
            view.shown = visible;
        }
        if (above != view.above) {
            gtk_window_set_keep_above(GTK_WINDOW(view.window), above);
            view.above = above;
        }
        if (size != view.size) {
            gtk_window_resize(GTK_WINDOW(view.window), std::max(1, static_cast<int>(std::lround(size.width / scale))),
                              std::max(1, static_cast<int>(std::lround(size.height / scale))));
            view.size = size;
        }
        if (position != view.position) {
            gtk_window_move(GTK_WINDOW(view.window), static_cast<int>(std::lround(position.x / scale)),
                            static_cast<int>(std::lround(position.y / scale)));
            view.position = position;
        }
        if (focused && !view.focused && visible) gtk_window_present(GTK_WINDOW(view.window));
        view.focused = focused;
        ++it;
    }
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

bool display_begin_move_drag(const std::string& label) {
    if (!g_available) return false;
    auto it = g_views.find(label);
    if (it == g_views.end() || !it->second.window) return false;
    GdkWindow* surface = gtk_widget_get_window(it->second.window);
    if (!surface) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The window manager moves the window until the primary button is released (_NET_WM_MOVERESIZE on X11).
    gtk_window_begin_move_drag(GTK_WINDOW(it->second.window), 1, x, y, GDK_CURRENT_TIME);
    return true;
}

void display_shutdown() {
    if (!g_available) return;
    for (auto& [label, view] : g_views) gtk_widget_destroy(view.window);
    g_views.clear();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace qm::framework

#endif  // QM_HAVE_WEBKIT
