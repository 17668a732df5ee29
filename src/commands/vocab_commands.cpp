#include "commands/vocab_commands.hpp"

#include "coordinator/coordinator.hpp"
#include "persistence/dictionary/dictionary_store.hpp"

namespace qm::commands {

void add_vocab_commands(CommandTable& table) {
    table.add_sync("set_vocab_enabled", [](Call& call) -> Reply {
        auto args = call.args<State<coord::Coordinator>, std::string, bool>("coord", "id", "enabled");
        if (!args) return reject(args.error());
        const auto& [c, id, enabled] = *args;
        if (auto done = vocab::set_vocab_enabled(*c->dictionary, id, enabled); !done) return reject(done.error().message());
        return reply_null();
    });
    table.add_sync("remove_vocab", [](Call& call) -> Reply {
        auto args = call.args<State<coord::Coordinator>, std::string>("coord", "id");
        if (!args) return reject(args.error());
        const auto& [c, id] = *args;
        if (auto done = vocab::remove_vocab(*c->dictionary, id); !done) return reject(done.error().message());
        return reply_null();
    });
}

}  // namespace qm::commands
