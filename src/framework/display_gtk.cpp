// Real windows on a display: each window of the application gets a GTK window with a WebKit view on its page
// address. The window state stays the truth; the views follow it on every turn of the main loop.
#ifdef QM_HAVE_WEBKIT

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>
#include <mutex>
#include <vector>

#include "framework/app_state.hpp"
#include "framework/display.hpp"
#include "framework/plugins.hpp"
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
std::string g_product_name;  // the title of the dialogs a page opens

gboolean on_script_dialog(WebKitWebView* web, WebKitScriptDialog* dialog, gpointer label);
void free_label(gpointer label, GClosure*) { delete static_cast<std::string*>(label); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<WindowState>*>(data);
    if (auto state = weak->lock()) (void)Window(state).close();  // the run-event callback decides
    return TRUE;  // the GTK window stays until the application destroys the window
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
    webkit_website_data_manager_remove(manager, WEBKIT_WEBSITE_DATA_ALL, loopback, nullptr, on_records_removed,
                                       nullptr);
    g_list_free(loopback);
    g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

// The monitors of the display replace the application's assumed one, so that windows are placed on screens that exist.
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

void serve_jobs_in_toolkit_loops(const AppHandle& app);
void stop_serving_jobs_in_toolkit_loops();

}  // namespace

void display_init(const AppHandle& app) {
    if (!app.config().allow_display) return;
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return;
    if (!gtk_init_check(nullptr, nullptr)) {
        qm::log::warn("[framework] display present but GTK could not start; running headless");
        return;
    }
    g_available = true;
    g_product_name = app.config().product_name;
    take_display_monitors(app);
    clear_earlier_origins(app);
    serve_jobs_in_toolkit_loops(app);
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
    g_signal_connect_data(web, "script-dialog", G_CALLBACK(on_script_dialog), new std::string(cfg.label), free_label,
                          GConnectFlags(0));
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

// The windows' states taken onto the display: views made for new windows, gone for destroyed ones, and each
// view shown, placed and sized as its window's state says.
static void apply_window_states() {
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
}

void display_pump() {
    if (!g_available) return;
    apply_window_states();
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

// ---------------------------------------------------------------------------------------------------------------
// Dialogs: shown without waiting; the "response" signal of each answers it on a later turn of the main loop.

namespace {

// The dialogs on screen, each with what reads its outcome and answers the caller. Main thread only.
std::map<GtkWidget*, std::function<void(GtkWidget*, int)>> g_dialogs;

void close_dialog(GtkWidget* dialog, int response) {
    auto it = g_dialogs.find(dialog);
    if (it == g_dialogs.end()) return;
    auto answer = std::move(it->second);
    g_dialogs.erase(it);
    gtk_widget_hide(dialog);
    answer(dialog, response);  // reads the dialog's choice, so the dialog goes only afterwards
    gtk_widget_destroy(dialog);
}

void on_dialog_response(GtkDialog* dialog, gint response, gpointer) { close_dialog(GTK_WIDGET(dialog), response); }

// Shows the dialog above the window `parent` names, modal for that window only (the capsule stays usable), and
// keeps `answer` until the user closes it.
void present_dialog(GtkWidget* dialog, const std::string& parent, std::function<void(GtkWidget*, int)> answer) {
    GtkWindowGroup* group = gtk_window_group_new();
    GtkWindow* owner = nullptr;
    if (auto it = g_views.find(parent); it != g_views.end() && it->second.window) {
        owner = GTK_WINDOW(it->second.window);
        gtk_window_set_transient_for(GTK_WINDOW(dialog), owner);
        gtk_window_group_add_window(group, owner);
    }
    gtk_window_group_add_window(group, GTK_WINDOW(dialog));
    g_object_unref(group);  // the windows of the group keep it
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), owner && gtk_widget_get_visible(GTK_WIDGET(owner))
                                                    ? GTK_WIN_POS_CENTER_ON_PARENT
                                                    : GTK_WIN_POS_CENTER);
    g_dialogs[dialog] = std::move(answer);
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

// Each filter as the user reads it: its name and the extensions it shows ("图片 (*.jpg, *.png)").
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& filter : filters) {
        const auto patterns = file_filter_patterns(filter.extensions);
        if (patterns.empty()) continue;
        std::string shown;
        for (std::string_view extension : filter.extensions) {
            if (file_filter_patterns({std::string(extension)}).empty()) continue;
            if (extension.starts_with('.')) extension.remove_prefix(1);
            shown += (shown.empty() ? "" : ", ") + std::string(extension == "*" ? "*" : "*.") +
                     std::string(extension == "*" ? "" : extension);
        }
        const std::string name = filter.name.empty() ? shown : filter.name + " (" + shown + ")";
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        for (const auto& pattern : patterns) gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
        gtk_file_filter_set_name(gtk_filter, name.c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the filter
    }
}

// Where the dialog starts: the folder or file an absolute path names, the proposed name of a save dialog, and the
// user's home folder when a save dialog is given no folder.
void start_at(GtkFileChooser* chooser, FileDialogKind kind, const std::optional<std::filesystem::path>& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (kind == FileDialogKind::Save) {
        fs::path folder = g_get_home_dir();
        if (path && path->is_absolute() && path->has_parent_path() && fs::is_directory(path->parent_path(), ec))
            folder = path->parent_path();
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        if (path && path->has_filename()) gtk_file_chooser_set_current_name(chooser, path->filename().c_str());
        return;
    }
    if (!path || !path->is_absolute()) return;
    if (fs::is_directory(*path, ec))
        gtk_file_chooser_set_current_folder(chooser, path->c_str());
    else if (fs::exists(*path, ec))
        gtk_file_chooser_select_filename(chooser, path->c_str());
    else if (path->has_parent_path() && fs::is_directory(path->parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, path->parent_path().c_str());
}

}  // namespace

bool display_file_dialog(FileDialogKind kind, const FileDialogOptions& options,
                         std::function<void(std::optional<std::filesystem::path>)> done) {
    if (!g_available) return false;
    const bool save = kind == FileDialogKind::Save;
    const auto action =
        save ? GTK_FILE_CHOOSER_ACTION_SAVE
             : (options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    std::string title = options.title;
    if (title.empty()) title = save ? "保存文件" : (options.directory ? "选择文件夹" : "选择文件");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "取消", GTK_RESPONSE_CANCEL,
                                                    save ? "保存" : (options.directory ? "选择" : "打开"),
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options.filters);
    start_at(chooser, kind, options.default_path);
    qm::log::info("[dialog] {} dialog \"{}\" shown for window {}", save ? "save" : "open", title, options.parent);
    const bool is_save = save;
    present_dialog(dialog, options.parent, [done = std::move(done), is_save](GtkWidget* shown, int response) {
        std::optional<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(shown))) {
                chosen = std::filesystem::path(file);
                g_free(file);
            }
        }
        qm::log::info("[dialog] {} dialog closed: {}", is_save ? "save" : "open",
                      chosen ? "a file was chosen" : "nothing chosen");
        done(std::move(chosen));
    });
    return true;
}

namespace {

GtkWidget* message_box(const MessageOptions& options, bool question) {
    const GtkMessageType type = question                                  ? GTK_MESSAGE_QUESTION
                                : options.kind == MessageKind::Error      ? GTK_MESSAGE_ERROR
                                : options.kind == MessageKind::Warning    ? GTK_MESSAGE_WARNING
                                                                           : GTK_MESSAGE_INFO;
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", options.text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), options.title.c_str());
    if (question) gtk_dialog_add_button(GTK_DIALOG(box), "取消", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), "确定", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    return box;
}

}  // namespace

bool display_message(const MessageOptions& options, std::function<void()> done) {
    if (!g_available) return false;
    present_dialog(message_box(options, false), options.parent, [done = std::move(done)](GtkWidget*, int) { done(); });
    return true;
}

bool display_confirm(const MessageOptions& options, std::function<void(bool)> done) {
    if (!g_available) return false;
    present_dialog(message_box(options, true), options.parent,
                   [done = std::move(done)](GtkWidget*, int response) { done(response == GTK_RESPONSE_OK); });
    return true;
}

namespace {

constexpr const char* kLeaveWithUnsavedEdits = "当前页面有未保存的修改，离开后这些修改会丢失。确定离开吗？";

// A page's alert, confirm or prompt is the program's own dialog, titled with its name, with Chinese buttons and
// modal for the page's window; the page waits until the user answers it.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer label) {
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    MessageOptions options;
    options.title = g_product_name;
    // WebKit words the question before a page is left; the page's own words are not handed over.
    options.text = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ? kLeaveWithUnsavedEdits
                                                                      : webkit_script_dialog_get_message(dialog);
    options.parent = *static_cast<const std::string*>(label);
    const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* box = message_box(options, question);
    GtkWidget* entry = nullptr;
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
        gtk_widget_show(entry);
    }
    webkit_script_dialog_ref(dialog);
    qm::log::info("[dialog] page dialog shown for window {}", options.parent);
    present_dialog(box, options.parent, [dialog, type, entry](GtkWidget*, int response) {
        const bool yes = response == GTK_RESPONSE_OK;
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(dialog, yes);
        if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && yes)
            webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
        qm::log::info("[dialog] page dialog closed: {}", yes ? "confirmed" : "cancelled");
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
    });
    return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The pages' calls while GTK holds the main thread in a loop of its own. A file dialog asks some questions itself (a
// typed folder that is not there, whether to replace a file) and waits for the answer in such a loop, run from the
// callback of the user's key or click; until the user answers, the application's loop does not get the thread back.
// This source runs meanwhile the pages' calls (every window's calls, the next dialog), so that no page waits on the
// question. The other main-thread jobs and the windows' changes wait until the loop has returned: run from inside
// the dialog's callback, a job that destroys the dialog's parent window (or one the dialog's code still holds) would
// pull it from under GTK. Once the program is to end it answers those questions with cancel, so that their loop
// returns and the program ends.

namespace {

std::weak_ptr<AppState> g_app;
GSource* g_jobs_source = nullptr;

// Inside a loop run from a callback: the application's own pump calls GTK from no callback.
bool in_toolkit_loop() { return g_main_depth() > 0; }

// The questions GTK asks on screen: visible modal dialogs that are neither the pages' dialogs nor windows' views.
std::vector<GtkWidget*> toolkit_questions() {
    std::vector<GtkWidget*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        auto* widget = GTK_WIDGET(w->data);
        if (!GTK_IS_DIALOG(widget) || !gtk_widget_get_visible(widget) || !gtk_window_get_modal(GTK_WINDOW(widget)))
            continue;
        if (g_dialogs.contains(widget)) continue;
        bool view = false;
        for (const auto& [label, v] : g_views) view = view || v.window == widget;
        if (!view) found.push_back(widget);
    }
    g_list_free(windows);
    return found;
}

// The gate that queues the pages' calls for the main thread, once the bridge has started.
std::shared_ptr<PageCallGate> page_call_gate(AppState& state) {
    std::lock_guard lock(state.mutex);
    return state.page_call_gate;
}

// The pages' calls waiting for the main thread, of every window.
std::size_t waiting_page_calls(AppState& state) {
    auto gate = page_call_gate(state);
    return gate ? gate->waiting_main_thread_calls() : 0;
}

// Runs the oldest waiting call of one window (the windows in turn); false when none waits. The job the call queued
// in the application's queue finds it gone and runs nothing (or the window's next call, which is then the oldest).
bool run_next_page_call(AppState& state, std::string& after_label) {
    auto gate = page_call_gate(state);
    try {
        return gate && gate->run_next_main_thread_call(after_label);
    } catch (const std::exception& e) {
        qm::log::error("[framework] main-thread job failed: {}", e.what());
        return true;
    }
}

bool jobs_source_ready() {
    if (!in_toolkit_loop()) return false;
    auto state = g_app.lock();
    if (!state) return false;
    if (waiting_page_calls(*state) > 0) return true;
    return state->exit_requested() && !toolkit_questions().empty();
}

gboolean jobs_prepare(GSource*, gint* timeout) {
    // Jobs queued by other threads do not wake the loop: it looks again every 10 ms, as the application's does.
    *timeout = in_toolkit_loop() ? 10 : -1;
    return jobs_source_ready();
}

gboolean jobs_check(GSource*) { return jobs_source_ready(); }

gboolean jobs_dispatch(GSource*, GSourceFunc, gpointer) {
    auto state = g_app.lock();
    if (!state) return G_SOURCE_CONTINUE;
    // The calls waiting now; those queued meanwhile wait for the next turn, so that GTK's events go on too.
    std::string after_label;
    for (std::size_t n = waiting_page_calls(*state); n > 0 && run_next_page_call(*state, after_label); --n) {
    }
    if (state->exit_requested()) {
        for (GtkWidget* question : toolkit_questions()) {
            qm::log::info("[dialog] the program ends: a question of the file dialog is answered with cancel");
            gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
        }
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs g_jobs_funcs = {jobs_prepare, jobs_check, jobs_dispatch, nullptr, nullptr, nullptr};

void serve_jobs_in_toolkit_loops(const AppHandle& app) {
    stop_serving_jobs_in_toolkit_loops();
    g_app = app.state();
    g_jobs_source = g_source_new(&g_jobs_funcs, sizeof(GSource));
    g_source_attach(g_jobs_source, nullptr);
}

void stop_serving_jobs_in_toolkit_loops() {
    if (g_jobs_source) {
        g_source_destroy(g_jobs_source);
        g_source_unref(g_jobs_source);
        g_jobs_source = nullptr;
    }
    g_app.reset();
}

}  // namespace

void display_shutdown() {
    if (!g_available) return;
    stop_serving_jobs_in_toolkit_loops();
    // A dialog still open when the program ends answers that nothing was chosen.
    std::vector<GtkWidget*> open;
    for (const auto& [dialog, answer] : g_dialogs) open.push_back(dialog);
    for (GtkWidget* dialog : open) close_dialog(dialog, GTK_RESPONSE_CANCEL);
    for (auto& [label, view] : g_views) gtk_widget_destroy(view.window);
    g_views.clear();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace qm::framework

#endif  // QM_HAVE_WEBKIT
