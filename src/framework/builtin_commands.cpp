#include "framework/builtin_commands.hpp"

#include <chrono>
#include <thread>
#include <algorithm>
#include <filesystem>
#include <memory>

#include "framework/app_state.hpp"
#include "framework/display.hpp"
#include "framework/plugins.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"

namespace qm::framework {

namespace {

struct Facility {
    std::string_view plugin;  // the part between "plugin:" and "|"
    PermissionGroup group;
};

constexpr Facility kFacilities[] = {
    {"app", PermissionGroup::Application},  {"event", PermissionGroup::Events},
    {"image", PermissionGroup::Images},     {"menu", PermissionGroup::Menus},
    {"path", PermissionGroup::Paths},       {"resources", PermissionGroup::Resources},
    {"tray", PermissionGroup::Tray},        {"webview", PermissionGroup::Webview},
    {"window", PermissionGroup::Windows},   {"opener", PermissionGroup::Shell},
    {"shell", PermissionGroup::Shell},      {"dialog", PermissionGroup::Dialogs},
    {"autostart", PermissionGroup::Autostart}, {"updater", PermissionGroup::Updater},
};

using Reply = std::function<void(bool, std::string)>;

std::string text_arg(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

constexpr std::string_view kUnreadableFileName = "所选文件的名称含有无法识别的字符，请改名后再选。";
constexpr std::string_view kBadFileDialogArguments = "文件对话框的参数不正确。";

// The options a page gives a file dialog: {title?, filters?: [{name, extensions: [text]}], defaultPath?,
// directory?}; a value of another kind is refused.
Result<FileDialogOptions> file_dialog_options(const nlohmann::json& args) {
    FileDialogOptions options;
    auto refuse = [](std::string_view what) {
        return fail(std::string(kBadFileDialogArguments) + "（" + std::string(what) + "）");
    };
    auto present = [&](const char* key) { return args.contains(key) && !args[key].is_null(); };
    if (present("title")) {
        if (!args["title"].is_string()) return refuse("title");
        options.title = args["title"].get<std::string>();
    }
    if (present("directory")) {
        if (!args["directory"].is_boolean()) return refuse("directory");
        options.directory = args["directory"].get<bool>();
    }
    if (present("defaultPath")) {
        if (!args["defaultPath"].is_string()) return refuse("defaultPath");
        std::string path = args["defaultPath"].get<std::string>();
        if (path.find('\0') != std::string::npos) return refuse("defaultPath");
        if (!path.empty()) options.default_path = std::filesystem::path(path);
    }
    if (present("filters")) {
        if (!args["filters"].is_array()) return refuse("filters");
        for (const auto& item : args["filters"]) {
            if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
                !item.contains("extensions") || !item["extensions"].is_array())
                return refuse("filters");
            FileFilter filter;
            filter.name = item["name"].get<std::string>();
            for (const auto& extension : item["extensions"]) {
                if (!extension.is_string()) return refuse("filters");
                filter.extensions.push_back(extension.get<std::string>());
            }
            options.filters.push_back(std::move(filter));
        }
    }
    return options;
}

void answer(const Reply& reply, const Status& s) {
    if (s)
        reply(true, "null");
    else
        reply(false, s.error().message());
}

template <class T>
void answer_value(const Reply& reply, const Result<T>& r) {
    if (r)
        reply(true, nlohmann::json(*r).dump());
    else
        reply(false, r.error().message());
}

// Runs a framework call for the window `label`, on the main thread.
void run_facility(AppHandle app, const std::string& label, const std::string& command, const nlohmann::json& args,
                  const Reply& reply) {
    std::string_view op = command;
    op.remove_prefix(op.find('|') + 1);
    std::string_view plugin = std::string_view(command).substr(7, command.find('|') - 7);
    auto not_found = [&] { reply(false, command_not_found_text(command)); };

    if (plugin == "app") {
        if (op == "name") return reply(true, nlohmann::json(app.product_name()).dump());
        if (op == "version") return reply(true, nlohmann::json(app.version()).dump());
        if (op == "identifier") return reply(true, nlohmann::json(app.identifier()).dump());
        return not_found();
    }
    if (plugin == "event") {
        std::string event = text_arg(args, "event");
        std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
        if (op == "emit") return answer(reply, app.emit_text(event, payload));
        if (op == "emit_to") return answer(reply, app.emit_text_to(text_arg(args, "target"), event, payload));
        return not_found();
    }
    if (plugin == "window") {
        auto window = app.get_window(label);
        if (!window) return reply(false, "window not found");
        if (op == "show") return answer(reply, window->show());
        if (op == "hide") return answer(reply, window->hide());
        if (op == "minimize") return answer(reply, window->minimize());
        if (op == "unminimize") return answer(reply, window->unminimize());
        if (op == "set_focus") return answer(reply, window->set_focus());
        if (op == "close") return answer(reply, window->close());
        if (op == "start_dragging") {
            // The move-drag belongs to the display's main loop; without a view on a display there is nothing to move.
            auto moved = std::make_shared<bool>(false);
            auto ran = app.run_on_main_thread_and_wait([moved, label] { *moved = display_begin_move_drag(label); });
            if (!ran) return reply(false, ran.error().message());
            if (!*moved) return reply(false, "没有可拖动的窗口（当前没有显示器）。");
            qm::log::info("[framework] window {} follows the pointer until the button is released", label);
            // The call ends with the move: once the button is up, the window state takes the place the user chose,
            // so that a caller reading the position right after gets the new one.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
                auto held = std::make_shared<bool>(false);
                if (!app.run_on_main_thread_and_wait([held] { *held = display_primary_button_held(); })) break;
                if (!*held) break;
            }
            (void)app.run_on_main_thread_and_wait([label] { (void)display_take_window_position(label); });
            return reply(true, "null");
        }
        if (op == "toggle_maximize") {
            auto m = window->is_maximized();
            if (!m) return reply(false, m.error().message());
            return answer(reply, *m ? window->unmaximize() : window->maximize());
        }
        if (op == "is_visible") return answer_value(reply, window->is_visible());
        if (op == "is_focused") return answer_value(reply, window->is_focused());
        if (op == "is_minimized") return answer_value(reply, window->is_minimized());
        if (op == "scale_factor") return answer_value(reply, window->scale_factor());
        if (op == "title") return answer_value(reply, window->title());
        if (op == "theme") {
            auto t = window->theme();
            if (!t) return reply(false, t.error().message());
            return reply(true, *t == Theme::Dark ? "\"dark\"" : "\"light\"");
        }
        if (op == "outer_position") {
            auto p = window->outer_position();
            if (!p) return reply(false, p.error().message());
            return reply(true, nlohmann::json{{"x", p->x}, {"y", p->y}}.dump());
        }
        if (op == "inner_size" || op == "outer_size") {
            auto s = window->outer_size();
            if (!s) return reply(false, s.error().message());
            return reply(true, nlohmann::json{{"width", s->width}, {"height", s->height}}.dump());
        }
        return not_found();
    }
    if (plugin == "opener" || plugin == "shell") {
        auto* p = app.plugin<OpenerPlugin>();
        if (!p) return reply(false, "the opener plugin is not installed");
        // A page opens web addresses only; files and folders are opened by the program's own commands.
        if (op == "open_url" || op == "open") {
            std::string url = text_arg(args, "url");
            if (!is_openable_web_address(url)) return reply(false, std::string(kOnlyWebAddresses));
            return answer(reply, p->opener().open_url(url));
        }
        if (op == "open_path") return reply(false, std::string(kOnlyWebAddresses));
        return not_found();
    }
    if (plugin == "dialog") {
        auto* p = app.plugin<DialogPlugin>();
        if (!p) return reply(false, "the dialog plugin is not installed");
        // Each dialog answers the page when the user closes it; the main thread goes on meanwhile.
        if (op == "message" || op == "confirm" || op == "ask") {
            MessageOptions message;
            message.title = text_arg(args, "title");
            message.text = text_arg(args, "message");
            const std::string kind = text_arg(args, "kind");
            message.kind = kind == "error" ? MessageKind::Error
                                           : (kind == "warning" ? MessageKind::Warning : MessageKind::Info);
            message.parent = label;
            if (op == "message") return p->message(std::move(message), [reply] { reply(true, "null"); });
            return p->confirm(std::move(message), [reply](bool yes) { reply(true, yes ? "true" : "false"); });
        }
        if (op == "open" || op == "save") {
            auto options = file_dialog_options(args);
            if (!options) return reply(false, options.error().message());
            options->parent = label;
            auto answer = [reply](std::optional<std::filesystem::path> chosen) {
                if (!chosen) return reply(true, "null");
                // The page works with text: a name that is not valid UTF-8 could not be handed back intact.
                if (!utf::is_valid_utf8(chosen->string())) return reply(false, std::string(kUnreadableFileName));
                reply(true, nlohmann::json(chosen->string()).dump());
            };
            if (op == "open") return p->open_file(std::move(*options), std::move(answer));
            return p->save_file(std::move(*options), std::move(answer));
        }
        return not_found();
    }
    if (plugin == "autostart") {
        auto* p = app.plugin<AutostartPlugin>();
        if (!p) return reply(false, "the autostart plugin is not installed");
        if (op == "enable") return answer(reply, p->enable());
        if (op == "disable") return answer(reply, p->disable());
        if (op == "is_enabled") return answer_value(reply, p->is_enabled());
        return not_found();
    }
    if (plugin == "updater") {
        auto* p = app.plugin<UpdaterPlugin>();
        if (!p || !p->run_operation(app, label, std::string(op), args, reply)) return not_found();
        return;
    }
    not_found();
}

}  // namespace

std::optional<PermissionGroup> facility_group(std::string_view command) {
    if (!command.starts_with("plugin:")) return std::nullopt;
    auto bar = command.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    std::string_view plugin = command.substr(7, bar - 7);
    for (const auto& f : kFacilities)
        if (f.plugin == plugin) return f.group;
    return std::nullopt;
}

bool window_may_use(const AppConfig& config, std::string_view label, PermissionGroup group) {
    for (const auto& set : config.permissions) {
        if (std::find(set.windows.begin(), set.windows.end(), label) == set.windows.end()) continue;
        if (std::find(set.groups.begin(), set.groups.end(), group) != set.groups.end()) return true;
    }
    return false;
}

void dispatch_page_call(AppHandle app, PageCall call) {
    nlohmann::json args = std::move(call.args);
    if (!args.is_object()) args = nlohmann::json::object();
    Responder responder(std::move(call.reply), std::move(call.page_gone));
    auto reply = [responder](bool ok, std::string text) {
        if (ok)
            responder.resolve(std::move(text));
        else
            responder.reject(std::move(text));
    };
    const std::string& label = call.label;
    std::string& command = call.command;

    if (command.starts_with("plugin:")) {
        auto group = facility_group(command);
        if (!group) return reply(false, command_not_found_text(command));
        if (!window_may_use(app.config(), label, *group))
            return reply(false, command + " not allowed on window " + label);
        call.ticket.admit({.urgent = false, .main_thread = true},
                          [app, label, command, args = std::move(args), reply] {
                              run_facility(app, label, command, args, reply);
                          });
        return;
    }

    // The application's commands are matched here, on the bridge's thread: the handler queues for the main thread
    // only what must run there, so that a call that waits elsewhere never queues behind the main thread's work.
    InvokeHandler handler;
    {
        std::lock_guard lock(app.state()->mutex);
        handler = app.state()->invoke_handler;
    }
    std::string name = command;
    Invoke invoke{std::move(command), std::move(args), label, app.state(), responder};
    invoke.page_call = std::move(call.ticket);
    bool handled = false;
    if (handler) {
        try {
            handled = handler(std::move(invoke));
        } catch (const std::exception& e) {
            qm::log::error("[framework] command {} threw: {}", name, e.what());
            reply(false, std::string("command failed: ") + e.what());
            return;
        }
    }
    if (!handled) reply(false, command_not_found_text(name));
}

}  // namespace qm::framework
