#pragma once
// The desktop application: configuration, builder, application and application handle.
//
// How the program assembles itself (the shell's `run`):
//
//   qm::framework::Builder builder(config);                     // AppConfig below
//   builder.plugin(std::make_unique<SingleInstancePlugin>(on_second_instance))   // plugins.hpp, in order
//          .plugin(std::make_unique<OpenerPlugin>())
//          .plugin(std::make_unique<UpdaterPlugin>(updater_config))
//          .plugin(std::make_unique<DialogPlugin>())
//          .plugin(std::make_unique<AutostartPlugin>());
//   builder.manage(coordinator);                               // shared state, in registration order
//   builder.invoke_handler(table.invoke_handler());            // commands/dispatcher.hpp
//   builder.setup([coord](AppHandle& app) -> Status { return setup(app, coord); });
//   auto app = builder.build();                                // plugins initialise here; a second launch
//                                                              // hands over and exits 0 inside this call
//   if (!app) { ...report "error while building application: " + app.error().full_text(); exit(1) }
//   auto code = app->run([](AppHandle& h, RunEvent& e) { on_run_event(h, e); });
//   // code: the exit code given to AppHandle::exit (or an error when start-up stopped)
//
// run() makes the calling thread the main thread. When the loop is ready it starts the page bridge, creates the
// declared windows (hidden unless their config says visible), in declaration order, runs the setup step, and
// delivers RunEvent::Ready. Then it runs main-thread jobs, window events and tray events until AppHandle::exit:
// the loop delivers ExitRequested, then Exit, destroys the windows, stops the bridge and the plugins, and returns.
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "core/error.hpp"
#include "framework/assets.hpp"
#include "framework/bridge_server.hpp"
#include "framework/page_call_gate.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace qm::framework {

class AppHandle;
class App;
struct AppState;

// ---------------------------------------------------------------------------------------------------------------
// Configuration

// One directive of the content-security policy with its sources, in order.
struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

// The facility groups a page may use besides the application's own commands (framework calls of the bridge
// module: "plugin:<group>|<operation>").
enum class PermissionGroup {
    Application,  // name, version, identifier
    Events,       // emit / listen
    Images,
    Menus,
    Paths,
    Resources,
    Tray,
    Webview,
    Windows,      // window properties and show/hide/focus/minimize/close/drag
    Shell,        // open a path or address with the default handler
    Dialogs,
    Autostart,
    Updater,
};
std::string_view permission_group_name(PermissionGroup group);

// A permission set: the windows it covers and the facility groups it opens to their pages. The application's own
// commands (the invoke handler) are open to every window; a window that no set covers may use no facility group.
struct PermissionSet {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<PermissionGroup> groups;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;  // "com.tarnwick.quillmate": names the single-instance socket and the config folder
    std::vector<WindowConfig> windows;     // declared windows, created when the loop is ready, in this order
    std::vector<CspDirective> csp;         // applied to every page; the bridge adds its own origins (below)
    std::vector<PermissionSet> permissions;
    std::optional<Icon> default_window_icon;
    // The page assets; empty: the assets embedded in the program at build time (ui/ pages).
    std::span<const Asset> assets;
    // The pages' boot configuration, a JSON object placed into every HTML page the bridge serves; empty: none.
    std::string page_boot_config;
    // Port of the page bridge on 127.0.0.1, kept from an earlier run; 0 (or that port taken): a free port outside
    // the system's range for outgoing connections.
    uint16_t bridge_port = 0;
    // What the page bridge lets a page hold (tests shorten the grace of a page that does not read).
    BridgeLimits bridge_limits;
    // Open real windows when a display is available (WebKitGTK), else (and always in tests) stay headless.
    bool allow_display = false;
};

// The content-security policy of the pages with the hosts of the build: connect-src, default-src, font-src,
// form-action, frame-ancestors, img-src, object-src, script-src, style-src. The bridge adds its own origin
// (http://127.0.0.1:<port> and ws://127.0.0.1:<port>) to connect-src and img-src when it serves a page.
struct CspHosts {
    std::string account_service_host;       // "api.example.com": connect-src https://<host>
    std::string font_stylesheet_host;       // style-src https://<host>
    std::string font_file_host;             // font-src https://<host>
    uint16_t dev_server_port = 0;           // a development server: connect-src http:// and ws://localhost:<port>; 0: none
};
std::vector<CspDirective> standard_csp(const CspHosts& hosts);
// "name src src; name src; ..." as sent in the Content-Security-Policy header.
std::string csp_header_text(const std::vector<CspDirective>& csp);

// ---------------------------------------------------------------------------------------------------------------
// Command calls from the pages

// The one-shot answer channel of a page's call. Copyable; the first resolve/reject wins, later ones do nothing.
// A call whose responder is dropped unanswered stays pending in the page (restart commands do that).
class Responder {
public:
    Responder();
    explicit Responder(std::function<void(bool ok, std::string text)> sink,
                       std::shared_ptr<const std::atomic<bool>> caller_gone = nullptr);
    // True once the page that made the call has gone: nobody waits for its answer, and work not begun for it is
    // dropped.
    bool caller_gone() const;
    // Resolves the call with a JSON text (the command's own writer made it; "null" for no value).
    void resolve(std::string json_text) const;
    // Rejects the call with an error text, delivered to the page exactly as given.
    void reject(std::string error_text) const;
    bool answered() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A command call as the bridge hands it to the invoke handler.
struct Invoke {
    std::string command;      // as sent, compared byte for byte
    nlohmann::json args;      // the arguments object (an empty object when the page sent none)
    std::string window_label; // the calling window, from the page's token (never from the arguments)
    std::shared_ptr<AppState> app;  // use AppHandle(invoke.app)
    Responder responder;
    // A page's call (empty for other callers): the handler is called on the page bridge's thread (or, for a large
    // call, on the thread that read its arguments), where it must not block, and hands the call to the gate with
    // what its command needs (PageCallTicket::admit), which refuses it, queues it or starts it. Other callers call
    // the handler on the thread a command may run on.
    PageCallTicket page_call{};
};

// Returns true when the name matched a command (which now owns the call and its responder); false makes the
// framework reject the call with "Command <name> not found".
using InvokeHandler = std::function<bool(Invoke)>;

std::string command_not_found_text(std::string_view command);

// ---------------------------------------------------------------------------------------------------------------
// Run events

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized, ThemeChanged };

struct RunEvent {
    enum class Kind { Ready, WindowEvent, ExitRequested, Exit };
    Kind kind = Kind::Ready;
    // WindowEvent: the window's label and what happened.
    std::string label;
    WindowEventKind window_event = WindowEventKind::CloseRequested;
    // ExitRequested / Exit: the exit code asked for.
    int exit_code = 0;

    // For CloseRequested: keep the window (the default handling destroys it).
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    bool close_prevented_ = false;
};

using RunEventHandler = std::function<void(AppHandle&, RunEvent&)>;
using SetupHandler = std::function<Status(AppHandle&)>;

// ---------------------------------------------------------------------------------------------------------------
// Plugins

// A plugin is installed with Builder::plugin and initialised by Builder::build in installation order (a failing
// initialise fails the build). on_exit runs when the loop ends, in reverse order. Plugins are looked up by type
// with AppHandle::plugin<T>().
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    virtual Status initialize(AppHandle& app) { return {}; }
    virtual void on_exit(AppHandle& app) {}
};

// ---------------------------------------------------------------------------------------------------------------
// The application handle

// A copyable handle to the running application; valid from Builder::build until the process ends (after run()
// returns the loop is gone: run_on_main_thread fails, windows are destroyed). All members are thread-safe.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
    explicit operator bool() const { return state_ != nullptr; }

    const AppConfig& config() const;
    const std::string& product_name() const;
    const std::string& version() const;
    const std::string& identifier() const;
    std::optional<Icon> default_window_icon() const;

    // -- main thread
    // Queues a job for the main thread (FIFO). Fails when the loop has ended ("event loop not running").
    Status run_on_main_thread(std::function<void()> job) const;
    // Runs the job at once when called on the main thread, else queues it and waits for it to finish
    // (fails when the loop is not running).
    Status run_on_main_thread_and_wait(std::function<void()> job) const;
    bool is_main_thread() const;

    // -- windows
    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;  // in creation order
    // Creates a run-time window (`qa`, `lark-computer`); fails when the label is taken.
    Result<Window> create_window(WindowConfig config) const;

    // -- monitors of the desktop (the application's own list; one 1920x1080 monitor with a 40 px task bar unless a
    // test or the display back end sets others). The first one is the primary monitor.
    std::vector<Monitor> monitors() const;
    void set_monitors(std::vector<Monitor> monitors) const;
    std::optional<Monitor> primary_monitor() const;
    // The monitor containing the point, else the nearest one; none when there are no monitors.
    std::optional<Monitor> monitor_from_point(int32_t x, int32_t y) const;
    // The label of the window that has the focus, if any (the application's "foreground window").
    std::optional<std::string> focused_window() const;

    // -- events to the pages and to native listeners
    // Sends `name` with a payload given as JSON text to every page and every native listener. Fails when the
    // name holds anything but letters, digits, '-', '/', ':' and '_' ("invalid event name ...") or the payload
    // is not JSON.
    Status emit_text(std::string_view name, std::string_view payload_json) const;
    // The same, only to the page of the window with this label (and the native listeners).
    Status emit_text_to(std::string_view label, std::string_view name, std::string_view payload_json) const;
    Status emit(std::string_view name, const nlohmann::json& payload) const;
    Status emit_to(std::string_view label, std::string_view name, const nlohmann::json& payload) const;
    Status emit(std::string_view name, const nlohmann::ordered_json& payload) const;
    Status emit_to(std::string_view label, std::string_view name, const nlohmann::ordered_json& payload) const;

    // Native listeners: called on the emitting thread with the target label (empty: all windows) and the payload
    // text. Returns an id for unlisten.
    using Listener = std::function<void(const std::string& target, const std::string& payload_json)>;
    uint64_t listen(std::string name, Listener listener) const;
    void unlisten(uint64_t id) const;

    // -- tray
    std::optional<TrayIcon> tray_by_id(std::string_view id) const;
    std::optional<TrayIcon> remove_tray_by_id(std::string_view id) const;

    // -- shared state, looked up by type (one object per type)
    template <class T>
    bool manage(std::shared_ptr<T> object) const {
        return manage_any(std::type_index(typeid(T)), typeid(T).name(), std::static_pointer_cast<void>(object));
    }
    // The registered object of type T, or null.
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
    }
    // Registered type names (typeid names) in registration order.
    std::vector<std::string> managed_type_names() const;

    // -- plugins, looked up by type
    template <class T>
    T* plugin() const {
        for (Plugin* p : plugins())
            if (auto* t = dynamic_cast<T*>(p)) return t;
        return nullptr;
    }
    std::vector<Plugin*> plugins() const;

    // -- the page bridge
    // The bridge's origin "http://127.0.0.1:<port>", empty while it is not running.
    std::string bridge_origin() const;
    // True when the program runs without a display: the windows' page addresses are printed instead.
    bool is_headless() const;
    // Replaces the invoke handler (the builder's is the usual way).
    void set_invoke_handler(InvokeHandler handler) const;

    // -- ending
    // Asks the loop to end with this exit code: the run-event callback receives ExitRequested and Exit on the main
    // thread, then run() returns the code. Callable from any thread; the first request's code wins.
    void exit(int code) const;
    // Ends the application (exit handling as for exit(0)) and starts the program anew with the same command line.
    void restart() const;

    // Test hook: the next `times` uses of `facility` ("menu", "tray", "create_window") fail with `message`.
    void inject_failure(std::string facility, std::string message, int times = 1) const;

    std::shared_ptr<AppState> state() const { return state_; }

private:
    Status emit_text_to_target(const std::optional<std::string>& target, std::string_view name,
                               std::string_view payload_json) const;
    bool manage_any(std::type_index type, const char* name, std::shared_ptr<void> object) const;
    std::shared_ptr<void> find_state(std::type_index type) const;

    std::shared_ptr<AppState> state_;
};

// ---------------------------------------------------------------------------------------------------------------
// Builder and application

class App {
public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    AppHandle handle() const;

    // Runs the event loop on the calling thread (see the top of this file). Returns the exit code, or the error
    // that stopped start-up (a declared window that could not be created, or the setup step's error; the Ready
    // event is then never delivered).
    Result<int> run(RunEventHandler on_run_event);

private:
    friend class Builder;
    explicit App(std::shared_ptr<AppState> state);
    std::shared_ptr<AppState> state_;
};

class Builder {
public:
    explicit Builder(AppConfig config);
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Builder& plugin(std::unique_ptr<Plugin> plugin);
    template <class T>
    Builder& manage(std::shared_ptr<T> object) {
        handle_.manage<T>(std::move(object));
        return *this;
    }
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHandler handler);

    // Handle of the application being built (for shared state registered before build).
    AppHandle handle() const { return handle_; }

    // Initialises the plugins in installation order; the first failure is returned. The single-instance plugin
    // ends a second launch here.
    Result<App> build();

private:
    AppHandle handle_;
};

}  // namespace qm::framework
