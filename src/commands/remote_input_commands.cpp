#include "commands/remote_input_commands.hpp"

#include "coordinator/coordinator.hpp"
#include "coordinator/remote_input/remote_input.hpp"

namespace qm::commands {

void add_remote_input_commands(CommandTable& table) {
    table.add_sync("set_remote_locale", [](Call& call) -> Reply {
        auto args = call.args<std::string, State<coord::Coordinator>>("locale", "coord");
        if (!args) return reject(args.error());
        const auto& [locale, c] = *args;
        coord::set_remote_locale(*c, locale);
        return reply_null();
    });
    table.add_sync("regenerate_remote_pin", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto pin = coord::regenerate_remote_pin(**c);
        if (!pin) return reject("无法生成配对码：系统随机数不可用");
        return reply_json(nlohmann::json(*pin));
    });
    table.add_sync("list_local_ips", [](Call&) -> Reply { return reply_json(nlohmann::json(coord::list_local_ips())); });
    table.add_sync("get_remote_input_status", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        return reply_json(coord::remote_input_status(**c));
    });
}

}  // namespace qm::commands
