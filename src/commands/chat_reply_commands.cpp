#include "commands/chat_reply_commands.hpp"

#include "chat_reply/luchuan_snapshot.hpp"
#include "chat_reply/wechat_bridge.hpp"
#include "coordinator/clipboard_reply.hpp"
#include "coordinator/coordinator.hpp"

namespace qm::commands {

namespace {

void add_start(CommandTable& table, std::string name, coord::ClipboardReplyMode mode) {
    table.add_sync(std::move(name), [mode](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        coord::start_clipboard_reply(**c, mode);
        return reply_null();
    });
}

}  // namespace

void add_chat_reply_commands(CommandTable& table) {
    add_start(table, "start_clipboard_auto_reply", coord::ClipboardReplyMode::Auto);
    add_start(table, "start_clipboard_text_reply", coord::ClipboardReplyMode::Text);
    add_start(table, "start_clipboard_image_reply", coord::ClipboardReplyMode::Image);

    table.add_sync("start_chat_screenshot_reply", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        coord::start_chat_screenshot_reply(**c);
        return reply_null();
    });

    table.add_sync("retry_clipboard_reply_insertion", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        if (auto filled = coord::retry_clipboard_reply_insertion(**c); !filled) return reject(filled.error());
        return reply_null();
    });

    table.add_sync("wechat_bridge_configure", [](Call& call) -> Reply {
        auto state = call.state<chat_reply::WechatBridgeState>("state");
        if (!state) return reject(state.error());
        auto enabled = call.arg<bool>("enabled");
        if (!enabled) return reject(enabled.error());
        // The logs page sends null for a path it has not got: the same as an empty one.
        const bool null_path = call.args().is_object() && call.args().contains("jsonlPath") &&
                               call.args()["jsonlPath"].is_null();
        auto path = null_path ? std::expected<std::string, std::string>(std::string()) : call.arg<std::string>("jsonlPath");
        if (!path) return reject(path.error());
        auto status = chat_reply::configure_wechat_bridge(*state, call.app(), *enabled, *path);
        if (!status) return reject(status.error());
        return reply_json(chat_reply::status_json(*status));
    });

    table.add_sync("wechat_bridge_get_status", [](Call& call) -> Reply {
        auto state = call.state<chat_reply::WechatBridgeState>("state");
        if (!state) return reject(state.error());
        return reply_json(chat_reply::status_json(chat_reply::snapshot_wechat_bridge_status(**state)));
    });

    table.add_sync("wechat_bridge_recent_messages", [](Call& call) -> Reply {
        auto state = call.state<chat_reply::WechatBridgeState>("state");
        if (!state) return reject(state.error());
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& message : chat_reply::recent_bridge_messages(**state))
            list.push_back(chat_reply::message_json(message));
        return reply_json(list);
    });

    table.add_sync("get_luchuan_context_status", [](Call&) -> Reply {
        return reply_json(chat_reply::luchuan_context_status(chat_reply::read_luchuan_snapshot()));
    });
}

}  // namespace qm::commands
