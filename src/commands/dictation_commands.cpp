#include "commands/dictation_commands.hpp"

#include "coordinator/coordinator.hpp"
#include "hotkeys/hotkey_service.hpp"

namespace qm::commands {

namespace {

Reply answer(const std::expected<void, std::string>& result) {
    if (!result) return reject(result.error());
    return reply_null();
}

}  // namespace

void add_dictation_commands(CommandTable& table) {
    table.add_async("start_dictation", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        return answer((*c)->start_dictation());
    });
    table.add_async("stop_dictation", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        return answer((*c)->stop_dictation());
    });
    table.add_async("stop_dictation_with_translation", [](Call& call) -> Reply {
        auto args = call.args<State<coord::Coordinator>, State<hotkeys::HotkeyService>>("coord", "coordinator");
        if (!args) return reject(args.error());
        const auto& [c, service] = *args;
        service->note_translation_modifier();
        return answer(c->stop_dictation());
    });
}

}  // namespace qm::commands
