#include "commands/chat_bridge_commands.hpp"

#include "chat_bridge/luchuan_snapshot.hpp"
#include "chat_bridge/wechat_bridge.hpp"
#include "core/error.hpp"

namespace qm::commands {

namespace {

// The logs page sends null for a path it has not got: the same as an empty one.
TextOrError path_or_null(const nlohmann::json& value) {
    if (value.is_null()) return std::string();
    return ArgDecoder<std::string>::decode(value);
}

using Bridge = State<chat_bridge::WechatBridgeState>;
using BridgePtr = std::shared_ptr<chat_bridge::WechatBridgeState>;

}  // namespace

void add_chat_bridge_commands(CommandTable& table) {
    table.add_sync("wechat_bridge_configure", with_args<Bridge, bool, Decoded<&path_or_null>>(
        {"state", "enabled", "jsonlPath"},
        [](Call& call, const BridgePtr& state, bool enabled, const std::string& path) -> Reply {
            auto status = chat_bridge::configure_wechat_bridge(state, call.app(), enabled, path);
            if (!status) return reject(status.error());
            return reply_json(chat_bridge::status_json(*status));
        }));

    table.add_sync("wechat_bridge_get_status", with_args<Bridge>({"state"}, [](Call&, const BridgePtr& state) -> Reply {
        return reply_json(chat_bridge::status_json(state->status()));
    }));

    // Its answer runs to many megabytes: it is built on the compute lane, a few at a time, never on the main thread.
    table.add_async("wechat_bridge_recent_messages", with_args<Bridge>({"state"},
        [](Call&, const BridgePtr& state) -> Reply {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const auto& message : state->recent_messages()) list.push_back(chat_bridge::message_json(message));
            return reply_json(list);
        }), AsyncLane::Compute);

    table.add_sync("get_luchuan_context_status", [](Call&) -> Reply {
        return reply_json(chat_bridge::luchuan_context_status(chat_bridge::read_luchuan_snapshot()));
    });
}

}  // namespace qm::commands
