#include "commands/microphone_commands.hpp"

#include "recording/microphone_permission.hpp"

namespace qm::commands {

void add_microphone_commands(CommandTable& table, std::shared_ptr<platform::AudioHost> host) {
    table.add_async("list_microphone_devices", [host](Call&) -> Reply {
        auto devices = recording::list_microphone_devices(host);
        if (!devices) return reject(devices.error());
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& d : *devices) list.push_back({{"name", d.name}, {"isDefault", d.is_default}});
        return reply_json(list);
    }, AsyncLane::Blocking);
}

}  // namespace qm::commands
