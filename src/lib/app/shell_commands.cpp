#include "lib/app/shell_commands.hpp"

#include "core/error.hpp"
#include "lib/capsule/capsule_window.hpp"
#include "logging/client_error_limit.hpp"
#include "logging/logger.hpp"

namespace qm::shell {

namespace {

commands::Reply from(TextStatus result) {
    if (!result) return commands::reject(result.error());
    return commands::reply_null();
}

}  // namespace

void add_shell_commands(commands::CommandTable& table) {
    table.add_sync("log_client_error", commands::with_args<std::string>({"message"},
        [](commands::Call& call, const std::string& message) -> commands::Reply {
            log::log_client_error_limited(call.window_label(), message);
            return commands::reply_null();
        }));
    table.add_sync("set_windows_capsule_collapsed", commands::with_args<bool>({"collapsed"},
        [](commands::Call& call, bool collapsed) -> commands::Reply {
            return from(set_windows_capsule_collapsed(call.app(), collapsed));
        }));
    table.add_sync("save_windows_capsule_position",
                   [](commands::Call& call) { return from(save_windows_capsule_position(call.app())); });
    table.add_sync("reset_windows_capsule_position",
                   [](commands::Call& call) { return from(reset_windows_capsule_position(call.app())); });
    table.add_sync("hide_capsule_window",
                   [](commands::Call& call) { return from(hide_capsule_window(call.app())); });
    table.add_sync("set_windows_caption_theme", commands::with_args<bool>({"dark"},
        [](commands::Call& call, bool dark) -> commands::Reply {
            set_windows_caption_theme(call.app(), dark);
            return commands::reply_null();
        }));
    table.add_sync("show_main_window_command", [](commands::Call& call) -> commands::Reply {
        show_main_window(call.app());
        return commands::reply_null();
    });
    // Quit is answered however many of the page's calls wait.
    table.urgent().add_sync("quit_application", [](commands::Call& call) -> commands::Reply {
        call.app().exit(0);
        return commands::reply_null();
    });
}

}  // namespace qm::shell
