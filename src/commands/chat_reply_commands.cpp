#include "commands/chat_reply_commands.hpp"

#include "chat_bridge/luchuan_snapshot.hpp"
#include "chat_bridge/wechat_bridge.hpp"
#include "commands/coordinator_state.hpp"
#include "coordinator/clipboard_reply.hpp"
#include "coordinator/coordinator.hpp"

namespace qm::commands {

namespace {

// The logs page sends null for a path it has not got: the same as an empty one.
std::expected<std::string, std::string> path_or_null(const nlohmann::json& value) {
    if (value.is_null()) return std::string();
    return ArgDecoder<std::string>::decode(value);
}

using Bridge = State<chat_bridge::WechatBridgeState>;
using BridgePtr = std::shared_ptr<chat_bridge::WechatBridgeState>;

void add_start(CommandTable& table, std::string name, coord::ClipboardReplyMode mode) {
    table.add_sync(std::move(name), with_args<CoordState>({"coord"}, [mode](Call&, const CoordPtr& c) -> Reply {
        coord::start_clipboard_reply(*c, mode);
        return reply_null();
    }));
}

}  // namespace

void add_chat_reply_commands(CommandTable& table) {
    add_start(table, "start_clipboard_auto_reply", coord::ClipboardReplyMode::Auto);
    add_start(table, "start_clipboard_text_reply", coord::ClipboardReplyMode::Text);
    add_start(table, "start_clipboard_image_reply", coord::ClipboardReplyMode::Image);

    table.add_sync("start_chat_screenshot_reply", with_args<CoordState>({"coord"},
        [](Call&, const CoordPtr& c) -> Reply {
            coord::start_chat_screenshot_reply(*c);
            return reply_null();
        }));

    table.add_sync("retry_clipboard_reply_insertion", with_args<CoordState>({"coord"},
        [](Call&, const CoordPtr& c) -> Reply {
            if (auto filled = coord::retry_clipboard_reply_insertion(*c); !filled) return reject(filled.error());
            return reply_null();
        }));

    table.add_sync("wechat_bridge_configure", with_args<Bridge, bool, Decoded<&path_or_null>>(
        {"state", "enabled", "jsonlPath"},
        [](Call& call, const BridgePtr& state, bool enabled, const std::string& path) -> Reply {
            auto status = chat_bridge::configure_wechat_bridge(state, call.app(), enabled, path);
            if (!status) return reject(status.error());
            return reply_json(chat_bridge::status_json(*status));
        }));

    table.add_sync("wechat_bridge_get_status", with_args<Bridge>({"state"}, [](Call&, const BridgePtr& state) -> Reply {
        return reply_json(chat_bridge::status_json(chat_bridge::snapshot_wechat_bridge_status(*state)));
    }));

    table.add_sync("wechat_bridge_recent_messages", with_args<Bridge>({"state"},
        [](Call&, const BridgePtr& state) -> Reply {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const auto& message : chat_bridge::recent_bridge_messages(*state))
                list.push_back(chat_bridge::message_json(message));
            return reply_json(list);
        }));

    table.add_sync("get_luchuan_context_status", [](Call&) -> Reply {
        return reply_json(chat_bridge::luchuan_context_status(chat_bridge::read_luchuan_snapshot()));
    });
}

}  // namespace qm::commands
