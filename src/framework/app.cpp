#include "framework/app.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <random>

#include "framework/app_state.hpp"
#include "framework/bridge_port_choice.hpp"
#include "framework/bridge_server.hpp"
#include "framework/builtin_commands.hpp"
#include "framework/display.hpp"
#include "logging/console_writer.hpp"
#include "logging/logger.hpp"

namespace qm::framework {

namespace {

constexpr const char* kLoopNotRunning = "event loop not running";

std::string random_token() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no safe token without randomness
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::vector<Monitor> default_monitors() {
    Monitor m;
    m.name = "primary";
    m.position = {0, 0};
    m.size = {1920, 1080};
    m.work_area = {0, 0, 1920, 1040};
    m.scale_factor = 1.0;
    return {m};
}

}  // namespace

std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, int32_t x, int32_t y) {
    if (monitors.empty()) return std::nullopt;
    const Monitor* best = nullptr;
    int64_t best_distance = 0;
    for (const auto& m : monitors) {
        int64_t left = m.position.x, top = m.position.y;
        int64_t right = left + m.size.width, bottom = top + m.size.height;
        int64_t dx = x < left ? left - x : (x >= right ? x - right + 1 : 0);
        int64_t dy = y < top ? top - y : (y >= bottom ? y - bottom + 1 : 0);
        int64_t d = dx * dx + dy * dy;
        if (!best || d < best_distance) {
            best = &m;
            best_distance = d;
        }
    }
    return *best;
}

// ---------------------------------------------------------------------------------------------------------------
// AppState

AppState::AppState() : monitors(default_monitors()) {}
AppState::~AppState() = default;

bool AppState::run_next_job() {
    std::function<void()> job;
    {
        std::lock_guard lock(queue_mutex);
        if (jobs.empty()) return false;
        job = std::move(jobs.front());
        jobs.pop_front();
    }
    try {
        job();
    } catch (const std::exception& e) {
        qm::log::error("[framework] main-thread job failed: {}", e.what());
    }
    return true;
}

std::size_t AppState::waiting_jobs() {
    std::lock_guard lock(queue_mutex);
    return jobs.size();
}

bool AppState::exit_requested() {
    std::lock_guard lock(queue_mutex);
    return exit_code.has_value();
}

void AppState::deliver(RunEvent& event) {
    RunEventHandler handler;
    {
        std::lock_guard lock(mutex);
        handler = run_event_handler;
    }
    if (!handler) return;
    AppHandle app(shared());
    try {
        handler(app, event);
    } catch (const std::exception& e) {
        qm::log::error("[framework] run-event callback failed: {}", e.what());
    }
}

void AppState::post_window_event(const std::string& label, WindowEventKind kind) {
    AppHandle app(shared());
    (void)app.run_on_main_thread([weak = self, label, kind] {
        auto state = weak.lock();
        if (!state) return;
        RunEvent event;
        event.kind = RunEvent::Kind::WindowEvent;
        event.label = label;
        event.window_event = kind;
        state->deliver(event);
    });
}

void AppState::remove_window(const std::shared_ptr<WindowState>& window) {
    std::lock_guard lock(mutex);
    std::erase(windows, window);
}

std::optional<std::string> AppState::label_for_token(std::string_view token) const {
    std::lock_guard lock(mutex);
    for (const auto& w : windows) {
        if (w->token.size() == token.size() && CRYPTO_memcmp(w->token.data(), token.data(), token.size()) == 0) {
            std::lock_guard wlock(w->mutex);
            if (!w->destroyed) return w->config.label;
        }
    }
    return std::nullopt;
}

std::shared_ptr<WindowState> AppState::create_window_state(WindowConfig cfg) {
    auto w = std::make_shared<WindowState>();
    w->app = self;
    w->token = random_token();
    w->title = cfg.title;
    w->always_on_top = cfg.always_on_top;
    w->decorations = cfg.decorations;
    w->skip_taskbar = cfg.skip_taskbar;
    w->theme = cfg.theme;
    std::vector<Monitor> mons;
    {
        std::lock_guard lock(mutex);
        mons = monitors;
    }
    double scale = mons.empty() ? 1.0 : mons.front().scale_factor;
    w->size = {static_cast<uint32_t>(std::max(1.0, std::round(cfg.size.width * scale))),
               static_cast<uint32_t>(std::max(1.0, std::round(cfg.size.height * scale)))};
    if (cfg.position) {
        w->position = {static_cast<int32_t>(std::round(cfg.position->x * scale)),
                       static_cast<int32_t>(std::round(cfg.position->y * scale))};
    } else if (!mons.empty()) {
        const auto& m = mons.front();
        w->position = {m.position.x + (static_cast<int32_t>(m.size.width) - static_cast<int32_t>(w->size.width)) / 2,
                       m.position.y +
                           (static_cast<int32_t>(m.size.height) - static_cast<int32_t>(w->size.height)) / 2};
    }
    w->config = std::move(cfg);
    return w;
}

void AppState::set_focused(const WindowState* window) {
    std::vector<std::shared_ptr<WindowState>> all;
    {
        std::lock_guard lock(mutex);
        all = windows;
    }
    for (const auto& w : all) {
        if (w.get() == window) continue;
        bool was;
        {
            std::lock_guard wlock(w->mutex);
            was = w->focused;
            w->focused = false;
        }
        if (was) post_window_event(w->config.label, WindowEventKind::Unfocused);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Responder

struct Responder::Impl {
    std::mutex mutex;
    bool answered = false;
    std::function<void(bool, std::string)> sink;
    std::shared_ptr<const std::atomic<bool>> caller_gone;
};

Responder::Responder() : impl_(std::make_shared<Impl>()) {}
Responder::Responder(std::function<void(bool ok, std::string text)> sink,
                     std::shared_ptr<const std::atomic<bool>> caller_gone)
    : impl_(std::make_shared<Impl>()) {
    impl_->sink = std::move(sink);
    impl_->caller_gone = std::move(caller_gone);
}

bool Responder::caller_gone() const { return impl_->caller_gone && impl_->caller_gone->load(); }

void Responder::resolve(std::string json_text) const {
    std::function<void(bool, std::string)> sink;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->answered) return;
        impl_->answered = true;
        sink = impl_->sink;
    }
    if (sink) sink(true, std::move(json_text));
}

void Responder::reject(std::string error_text) const {
    std::function<void(bool, std::string)> sink;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->answered) return;
        impl_->answered = true;
        sink = impl_->sink;
    }
    if (sink) sink(false, std::move(error_text));
}

bool Responder::answered() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->answered;
}

std::string command_not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

// ---------------------------------------------------------------------------------------------------------------
// AppHandle

const AppConfig& AppHandle::config() const { return state_->config; }
const std::string& AppHandle::product_name() const { return state_->config.product_name; }
const std::string& AppHandle::version() const { return state_->config.version; }
const std::string& AppHandle::identifier() const { return state_->config.identifier; }
std::optional<Icon> AppHandle::default_window_icon() const { return state_->config.default_window_icon; }

Status AppHandle::run_on_main_thread(std::function<void()> job) const {
    {
        std::lock_guard lock(state_->queue_mutex);
        if (state_->loop_ended) return fail(kLoopNotRunning);
        state_->jobs.push_back(std::move(job));
    }
    state_->queue_cv.notify_one();
    return {};
}

Status AppHandle::run_on_main_thread_and_wait(std::function<void()> job) const {
    if (is_main_thread()) {
        job();
        return {};
    }
    {
        std::lock_guard lock(state_->queue_mutex);
        if (!state_->loop_running) return fail(kLoopNotRunning);
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    auto status = run_on_main_thread([job = std::move(job), done] {
        try {
            job();
        } catch (...) {
        }
        done->set_value();
    });
    if (!status) return status;
    // A loop that ends before running the job drops it; don't wait forever for it.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        std::lock_guard lock(state_->queue_mutex);
        if (state_->loop_ended) return fail(kLoopNotRunning);
    }
    return {};
}

bool AppHandle::is_main_thread() const {
    std::lock_guard lock(state_->queue_mutex);
    return state_->loop_running && state_->main_thread == std::this_thread::get_id();
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& w : state_->windows)
        if (w->config.label == label) return Window(w);
    return std::nullopt;
}

std::vector<Window> AppHandle::windows() const {
    std::lock_guard lock(state_->mutex);
    std::vector<Window> out;
    for (const auto& w : state_->windows) out.emplace_back(w);
    return out;
}

Result<Window> AppHandle::create_window(WindowConfig cfg) const {
    if (auto failure = state_->failures.take("create_window")) return fail(*failure);
    if (cfg.label.empty()) return fail("window label must not be empty");
    auto w = state_->create_window_state(cfg);
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& other : state_->windows)
            if (other->config.label == cfg.label)
                return fail("a window with label `" + cfg.label + "` already exists");
        state_->windows.push_back(w);
    }
    Window window(w);
    if (cfg.visible) (void)window.show();
    display_window_created(*this, window);
    bool print_address = false;
    {
        std::lock_guard lock(state_->mutex);
        print_address = state_->print_page_addresses;
    }
    // QUILLMATE_PRINT_PAGE_ADDRESSES=1 prints them on a display too, for a browser beside the program's own windows.
    if (const char* asked = std::getenv("QUILLMATE_PRINT_PAGE_ADDRESSES"); asked && std::string_view(asked) == "1")
        print_address = true;
    if (print_address) {
        // The address carries the window's token: print it for the user, keep it out of the log file.
        qm::log::process_console().post(false, cfg.label + " window page: " + window.url() + "\n");
        qm::log::info("[framework] headless: {} window page served at {}/{}", cfg.label, bridge_origin(),
                      cfg.url.starts_with('/') ? cfg.url.substr(1) : cfg.url);
    }
    return window;
}

std::vector<Monitor> AppHandle::monitors() const {
    std::lock_guard lock(state_->mutex);
    return state_->monitors;
}
void AppHandle::set_monitors(std::vector<Monitor> monitors) const {
    std::lock_guard lock(state_->mutex);
    state_->monitors = std::move(monitors);
}
std::optional<Monitor> AppHandle::primary_monitor() const {
    std::lock_guard lock(state_->mutex);
    if (state_->monitors.empty()) return std::nullopt;
    return state_->monitors.front();
}
std::optional<Monitor> AppHandle::monitor_from_point(int32_t x, int32_t y) const {
    std::lock_guard lock(state_->mutex);
    return monitor_at(state_->monitors, x, y);
}
std::optional<std::string> AppHandle::focused_window() const {
    for (const auto& w : windows()) {
        auto focused = w.is_focused();
        if (focused && *focused) return w.label();
    }
    return std::nullopt;
}

Status AppHandle::emit_text_to_target(const std::optional<std::string>& target, std::string_view name,
                                      std::string_view payload_json) const {
    if (!valid_event_name(name))
        return fail("invalid event name `" + std::string(name) +
                    "`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
    if (!nlohmann::json::accept(payload_json)) return fail("event payload is not valid JSON");
    BridgeServer* bridge = nullptr;
    std::vector<AppHandle::Listener> listeners;
    {
        std::lock_guard lock(state_->mutex);
        bridge = state_->bridge.get();
        for (const auto& [id, entry] : state_->listeners)
            if (entry.first == name) listeners.push_back(entry.second);
        // Delivery to the pages happens under the table lock so that two sends keep their order.
        if (bridge) bridge->send_event(target, name, payload_json);
    }
    std::string target_text = target.value_or("");
    std::string payload(payload_json);
    for (const auto& l : listeners) {
        try {
            l(target_text, payload);
        } catch (const std::exception& e) {
            qm::log::error("[framework] event listener failed: {}", e.what());
        }
    }
    return {};
}

Status AppHandle::emit_text(std::string_view name, std::string_view payload_json) const {
    return emit_text_to_target(std::nullopt, name, payload_json);
}
Status AppHandle::emit_text_to(std::string_view label, std::string_view name, std::string_view payload_json) const {
    return emit_text_to_target(std::string(label), name, payload_json);
}
Status AppHandle::emit(std::string_view name, const nlohmann::json& payload) const {
    return emit_text(name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
Status AppHandle::emit_to(std::string_view label, std::string_view name, const nlohmann::json& payload) const {
    return emit_text_to(label, name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
Status AppHandle::emit(std::string_view name, const nlohmann::ordered_json& payload) const {
    return emit_text(name, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}
Status AppHandle::emit_to(std::string_view label, std::string_view name, const nlohmann::ordered_json& payload) const {
    return emit_text_to(label, name, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

uint64_t AppHandle::listen(std::string name, Listener listener) const {
    std::lock_guard lock(state_->mutex);
    uint64_t id = state_->next_listener++;
    state_->listeners.emplace(id, std::make_pair(std::move(name), std::move(listener)));
    return id;
}
void AppHandle::unlisten(uint64_t id) const {
    std::lock_guard lock(state_->mutex);
    state_->listeners.erase(id);
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& t : state_->trays)
        if (t->id == id) return TrayIcon(t);
    return std::nullopt;
}
std::optional<TrayIcon> AppHandle::remove_tray_by_id(std::string_view id) const {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->trays.begin(); it != state_->trays.end(); ++it) {
        if ((*it)->id == id) {
            TrayIcon tray(*it);
            state_->trays.erase(it);
            return tray;
        }
    }
    return std::nullopt;
}

bool AppHandle::manage_any(std::type_index type, const char* name, std::shared_ptr<void> object) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& s : state_->states)
        if (s.type == type) return false;
    state_->states.push_back(AppState::ManagedState{type, name, std::move(object)});
    return true;
}
std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& s : state_->states)
        if (s.type == type) return s.object;
    return nullptr;
}
std::vector<std::string> AppHandle::managed_type_names() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& s : state_->states) out.push_back(s.name);
    return out;
}

std::vector<Plugin*> AppHandle::plugins() const {
    std::vector<Plugin*> out;
    for (const auto& p : state_->plugins) out.push_back(p.get());
    return out;
}

bool AppHandle::is_headless() const {
    std::lock_guard lock(state_->mutex);
    return state_->print_page_addresses;
}

std::string AppHandle::bridge_origin() const {
    std::lock_guard lock(state_->mutex);
    return state_->bridge_origin;
}

void AppHandle::set_invoke_handler(InvokeHandler handler) const {
    std::lock_guard lock(state_->mutex);
    state_->invoke_handler = std::move(handler);
}

void AppHandle::exit(int code) const {
    {
        std::lock_guard lock(state_->queue_mutex);
        if (state_->exit_code) return;
        state_->exit_code = code;
    }
    state_->queue_cv.notify_all();
}

void AppHandle::restart() const {
    {
        std::lock_guard lock(state_->queue_mutex);
        state_->restart_requested = true;
    }
    exit(0);
}

void AppHandle::inject_failure(std::string facility, std::string message, int times) const {
    state_->failures.add(std::move(facility), std::move(message), times);
}

// ---------------------------------------------------------------------------------------------------------------
// Builder and App

Builder::Builder(AppConfig config) {
    auto state = std::make_shared<AppState>();
    state->self = state;
    state->config = std::move(config);
    if (state->config.assets.empty()) state->config.assets = embedded_assets();
    handle_ = AppHandle(state);
}

Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    handle_.state()->plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    handle_.set_invoke_handler(std::move(handler));
    return *this;
}

Builder& Builder::setup(SetupHandler handler) {
    std::lock_guard lock(handle_.state()->mutex);
    handle_.state()->setup = std::move(handler);
    return *this;
}

Result<App> Builder::build() {
    auto state = handle_.state();
    for (auto& plugin : state->plugins) {
        auto status = plugin->initialize(handle_);
        if (!status) return fail(status.error().context("plugin " + std::string(plugin->name()) + " failed"));
    }
    return App(state);
}

App::App(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return AppHandle(state_); }

namespace {

// Starts the page bridge and wires it to the application.
Status start_bridge(const std::shared_ptr<AppState>& state) {
    BridgeServer::Callbacks callbacks;
    std::weak_ptr<AppState> weak = state;
    callbacks.label_for_token = [weak](std::string_view token) -> std::optional<std::string> {
        auto s = weak.lock();
        if (!s) return std::nullopt;
        return s->label_for_token(token);
    };
    callbacks.boot_config_json = state->config.page_boot_config;
    callbacks.csp_for_origin = [weak](const std::string& origin) {
        auto s = weak.lock();
        std::vector<CspDirective> csp = s ? s->config.csp : std::vector<CspDirective>{};
        std::string ws_origin = "ws://" + origin.substr(std::string("http://").size());
        for (auto& d : csp) {
            if (d.name == "connect-src") {
                d.sources.push_back(origin);
                d.sources.push_back(ws_origin);
            } else if (d.name == "img-src") {
                d.sources.push_back(origin);
            }
        }
        return csp_header_text(csp);
    };
    // The main thread takes the pages' calls that run there through the gate, one job per call.
    auto gate = PageCallGate::create(state->config.bridge_limits.calls, [weak](std::function<void()> job) {
        auto s = weak.lock();
        return s && AppHandle(s).run_on_main_thread(std::move(job)).has_value();
    });
    {
        std::lock_guard lock(state->mutex);
        state->page_call_gate = gate;
    }
    callbacks.gate = gate;
    callbacks.on_invoke = [weak](PageCall call) {
        auto s = weak.lock();
        if (!s) return call.reply(false, "application has ended");
        dispatch_page_call(AppHandle(s), std::move(call));
    };
    const uint16_t wanted = state->config.bridge_port;
    const BridgeLimits& limits = state->config.bridge_limits;
    std::optional<Result<std::unique_ptr<BridgeServer>>> server;
    if (wanted != 0) {
        server = BridgeServer::start(wanted, state->config.assets, callbacks, limits);
        // The port of the last run is taken: the pages move to another origin. Their own storage starts empty
        // there, and they take the sign-in the program keeps.
        if (!*server)
            qm::log::warn("[bridge] port {} of the last run is not available ({}); serving the pages on another "
                          "port, where they take the sign-in the program keeps",
                          wanted, server->error().message());
    }
    if (!server || !*server) {
        // A port the system never hands out by itself, tried in turn from a random place so that two users of
        // one machine seldom ask for the same one.
        std::random_device random;
        for (uint16_t port : page_port_candidates(platform::outgoing_port_range(), random(), 64)) {
            server = BridgeServer::start(port, state->config.assets, callbacks, limits);
            if (*server) break;
        }
    }
    if (!server || !*server) {
        qm::log::warn("[bridge] no port outside the system's range for outgoing connections is free; serving the "
                      "pages on a port the system hands out");
        server = BridgeServer::start(0, state->config.assets, std::move(callbacks), limits);
    }
    if (!*server) return fail(server->error());
    std::lock_guard lock(state->mutex);
    state->bridge_origin = (**server)->origin();
    state->bridge = std::move(**server);
    return {};
}

}  // namespace

Result<int> App::run(RunEventHandler on_run_event) {
    auto state = state_;
    AppHandle app(state);
    {
        std::lock_guard lock(state->queue_mutex);
        if (state->loop_running || state->loop_ended) return fail("the event loop has already run");
        state->loop_running = true;
        state->main_thread = std::this_thread::get_id();
    }
    {
        std::lock_guard lock(state->mutex);
        state->run_event_handler = std::move(on_run_event);
    }

    auto stop_everything = [&](bool deliver_exit, int code) {
        if (deliver_exit) {
            RunEvent requested;
            requested.kind = RunEvent::Kind::ExitRequested;
            requested.exit_code = code;
            state->deliver(requested);
            RunEvent exit_event;
            exit_event.kind = RunEvent::Kind::Exit;
            exit_event.exit_code = code;
            state->deliver(exit_event);
        }
        std::deque<std::function<void()>> jobs;
        std::shared_ptr<PageCallGate> gate;
        {
            std::lock_guard lock(state->queue_mutex);
            state->loop_ended = true;
            state->loop_running = false;
            jobs.swap(state->jobs);
        }
        jobs.clear();
        {
            std::lock_guard lock(state->mutex);
            gate = state->page_call_gate;
        }
        if (gate) gate->stop();  // the pages' calls queued for the main thread, and those held back, go unrun
        for (auto& w : app.windows()) (void)w.destroy();
        std::unique_ptr<BridgeServer> bridge;
        {
            std::lock_guard lock(state->mutex);
            bridge = std::move(state->bridge);
            state->bridge_origin.clear();
        }
        if (bridge) bridge->stop();
        for (auto it = state->plugins.rbegin(); it != state->plugins.rend(); ++it) (*it)->on_exit(app);
        display_shutdown();
    };

    // Loop ready: bridge, declared windows, setup, Ready.
    if (auto bridge = start_bridge(state); !bridge) {
        stop_everything(false, 1);
        return fail(bridge.error());
    }
    display_init(app);
    if (!state->config.allow_display || !display_available()) {
        std::lock_guard lock(state->mutex);
        state->print_page_addresses = true;
    }
    for (const auto& cfg : state->config.windows) {
        auto w = app.create_window(cfg);
        if (!w) {
            stop_everything(false, 1);
            return fail(w.error().context("failed to create window `" + cfg.label + "`"));
        }
    }
    SetupHandler setup;
    {
        std::lock_guard lock(state->mutex);
        setup = state->setup;
    }
    if (setup) {
        Status status;
        try {
            status = setup(app);
        } catch (const std::exception& e) {
            status = fail(std::string("setup threw: ") + e.what());
        }
        if (!status) {
            stop_everything(false, 1);
            return fail(status.error().context("setup failed"));
        }
    }
    {
        RunEvent ready;
        ready.kind = RunEvent::Kind::Ready;
        state->deliver(ready);
    }

    // The loop: main-thread jobs until an exit is asked for.
    for (;;) {
        {
            std::unique_lock lock(state->queue_mutex);
            state->queue_cv.wait_for(lock, std::chrono::milliseconds(display_available() ? 10 : 1000),
                                     [&] { return !state->jobs.empty() || state->exit_code.has_value(); });
            if (state->jobs.empty() && state->exit_code) break;
        }
        (void)state->run_next_job();
        display_pump();
    }

    int code;
    bool restart;
    {
        std::lock_guard lock(state->queue_mutex);
        code = *state->exit_code;
        restart = state->restart_requested;
    }
    stop_everything(true, code);
    if (restart) restart_process();
    return code;
}

}  // namespace qm::framework
