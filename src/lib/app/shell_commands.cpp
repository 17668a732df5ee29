#include "lib/app/shell_commands.hpp"

#include "lib/capsule/capsule_window.hpp"
#include "logging/client_error_limit.hpp"
#include "logging/logger.hpp"

namespace qm::shell {

namespace {

commands::Reply from(std::expected<void, std::string> result) {
    if (!result) return commands::reject(result.error());
    return commands::reply_null();
}

}  // namespace

void add_shell_commands(commands::CommandTable& table) {
    table.add_sync("log_client_error", [](commands::Call& call) -> commands::Reply {
        auto message = call.arg<std::string>("message");
        if (!message) return commands::reject(message.error());
        log::log_client_error_limited(call.window_label(), *message);
        return commands::reply_null();
    });
    table.add_sync("set_windows_capsule_collapsed", [](commands::Call& call) -> commands::Reply {
        auto collapsed = call.arg<bool>("collapsed");
        if (!collapsed) return commands::reject(collapsed.error());
        return from(set_windows_capsule_collapsed(call.app(), *collapsed));
    });
    table.add_sync("save_windows_capsule_position",
                   [](commands::Call& call) { return from(save_windows_capsule_position(call.app())); });
    table.add_sync("reset_windows_capsule_position",
                   [](commands::Call& call) { return from(reset_windows_capsule_position(call.app())); });
    table.add_sync("hide_capsule_window",
                   [](commands::Call& call) { return from(hide_capsule_window(call.app())); });
    table.add_sync("set_windows_caption_theme", [](commands::Call& call) -> commands::Reply {
        auto dark = call.arg<bool>("dark");
        if (!dark) return commands::reject(dark.error());
        set_windows_caption_theme(call.app(), *dark);
        return commands::reply_null();
    });
    table.add_sync("show_main_window_command", [](commands::Call& call) -> commands::Reply {
        show_main_window(call.app());
        return commands::reply_null();
    });
    table.add_sync("quit_application", [](commands::Call& call) -> commands::Reply {
        call.app().exit(0);
        return commands::reply_null();
    });
}

}  // namespace qm::shell
