// Real windows on a display: each window of the stand-in gets a GTK window with a WebKit view on its page
// address. The window state stays the truth; the views follow it on every turn of the main loop.
#ifdef QM_HAVE_WEBKIT

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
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

namespace {

// The port of the pages' origin "http://127.0.0.1:<port>", or 0.
uint16_t port_of_origin(const std::string& origin) {
    auto colon = origin.rfind(':');
    if (colon == std::string::npos || colon + 1 >= origin.size()) return 0;
    unsigned long port = 0;
    for (char c : origin.substr(colon + 1)) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + static_cast<unsigned long>(c - '0');
        if (port > 65535) return 0;
    }
    return static_cast<uint16_t>(port);
}

// The clearing of earlier origins runs once, on the main thread, before any view exists.
struct OriginClearing {
    bool fetched = false;
    bool finished = false;
    bool abandoned = false;  // too late: the pages may be loading, their new storage must stay
    bool ok = true;
    unsigned removed = 0;
    std::string error;
};
OriginClearing g_clearing;

bool is_loopback_record(WebKitWebsiteData* data) {
    const char* name = webkit_website_data_get_name(data);
    return name && (std::strcmp(name, "127.0.0.1") == 0 || std::strcmp(name, "localhost") == 0);
}

void on_records_removed(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    if (!webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
        g_clearing.ok = false;
        g_clearing.error = error ? error->message : "unknown failure";
        if (error) g_error_free(error);
    }
    g_clearing.finished = true;
}

void on_records_fetched(GObject* source, GAsyncResult* result, gpointer) {
    auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
    GError* error = nullptr;
    GList* records = webkit_website_data_manager_fetch_finish(manager, result, &error);
    g_clearing.fetched = true;
    if (error) {
        g_clearing.ok = false;
        g_clearing.error = error->message;
        g_error_free(error);
        g_clearing.finished = true;
        return;
    }
    if (g_clearing.abandoned) {
        g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
        return;
    }
    GList* loopback = nullptr;
    for (GList* item = records; item; item = item->next) {
        auto* data = static_cast<WebKitWebsiteData*>(item->data);
        if (is_loopback_record(data)) {
            loopback = g_list_prepend(loopback, data);
            ++g_clearing.removed;
        }
    }
    if (!loopback) {
        g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
        g_clearing.finished = true;
        return;
    }
    webkit_website_data_manager_remove(manager, WEBKIT_WEBSITE_DATA_ALL, loopback, nullptr, on_records_removed, nullptr);
    g_list_free(loopback);
    g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

// The monitors of the display replace the stand-in's assumed one, so that windows are placed on screens that exist.
void take_display_monitors(const AppHandle& app) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    std::vector<Monitor> monitors;
    const int count = gdk_display_get_n_monitors(display);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor) continue;
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        GdkRectangle whole{}, work{};
        gdk_monitor_get_geometry(monitor, &whole);
        gdk_monitor_get_workarea(monitor, &work);
        Monitor m;
        const char* model = gdk_monitor_get_model(monitor);
        m.name = model && *model ? model : "monitor-" + std::to_string(i);
        m.position = {whole.x * scale, whole.y * scale};
        m.size = {static_cast<uint32_t>(std::max(0, whole.width * scale)),
                  static_cast<uint32_t>(std::max(0, whole.height * scale))};
        m.work_area = {work.x * scale, work.y * scale, (work.x + work.width) * scale, (work.y + work.height) * scale};
        m.scale_factor = scale;
        if (monitor == primary)
            monitors.insert(monitors.begin(), std::move(m));
        else
            monitors.push_back(std::move(m));
    }
    if (!monitors.empty()) app.set_monitors(std::move(monitors));
}

// The pages keep their sign-in in the storage of their origin. When this run serves them on another port than the
// last one (the first run, or the old port was taken), what the pages stored under earlier ports is dead and still
// holds tokens: it is removed before any page loads. The current origin is new to this run then, so nothing of it
// is lost; WebKit groups all ports of a host in one record, which is why the whole loopback host is cleared.
void clear_earlier_origins(const AppHandle& app) {
    const uint16_t current = port_of_origin(app.bridge_origin());
    if (current == 0 || app.config().bridge_port == current) return;
    // The data manager of the default context works only once a view of that context exists.
    GtkWidget* anchor = webkit_web_view_new();
    g_object_ref_sink(anchor);
    WebKitWebsiteDataManager* manager =
        webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
    webkit_website_data_manager_fetch(manager, WEBKIT_WEBSITE_DATA_ALL, nullptr, on_records_fetched, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!g_clearing.finished && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    gtk_widget_destroy(anchor);
    g_object_unref(anchor);
    if (!g_clearing.fetched) g_clearing.abandoned = true;
    if (!g_clearing.finished)
        qm::log::warn("[bridge] clearing the pages' storage of earlier origins did not finish in time");
    else if (!g_clearing.ok)
        qm::log::warn("[bridge] clearing the pages' storage of earlier origins failed: {}", g_clearing.error);
    else if (g_clearing.removed > 0)
        qm::log::info("[bridge] pages now served on port {}; their storage of earlier origins was cleared", current);
}

}  // namespace

void display_init(const AppHandle& app) {
    if (!app.config().allow_display) return;
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return;
    if (!gtk_init_check(nullptr, nullptr)) {
        qm::log::warn("[framework] display present but GTK could not start; running headless");
        return;
    }
    g_available = true;
    take_display_monitors(app);
    clear_earlier_origins(app);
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

bool display_primary_button_held() {
    if (!g_available) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    GdkModifierType mask = GdkModifierType(0);
    gdk_window_get_device_position(gdk_get_default_root_window(), pointer, nullptr, nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
}

bool display_take_window_position(const std::string& label) {
    if (!g_available) return false;
    auto it = g_views.find(label);
    if (it == g_views.end() || !it->second.window) return false;
    auto state = it->second.state.lock();
    if (!state) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(it->second.window), &x, &y);
    double scale = 1.0;
    if (auto s = Window(state).scale_factor()) scale = std::max(*s, 0.1);
    PhysicalPosition moved{static_cast<int32_t>(std::lround(x * scale)), static_cast<int32_t>(std::lround(y * scale))};
    {
        std::lock_guard lock(state->mutex);
        state->position = moved;
    }
    it->second.position = moved;  // the view is where the state says: the next pump leaves it there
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
