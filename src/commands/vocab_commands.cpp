#include "commands/vocab_commands.hpp"

#include "commands/coordinator_state.hpp"
#include "coordinator/coordinator.hpp"
#include "persistence/dictionary/dictionary_store.hpp"

namespace qm::commands {

void add_vocab_commands(CommandTable& table) {
    table.add_sync("set_vocab_enabled", with_args<CoordState, std::string, bool>({"coord", "id", "enabled"},
        [](Call&, const CoordPtr& c, const std::string& id, bool enabled) -> Reply {
            if (auto done = vocab::set_vocab_enabled(*c->dictionary, id, enabled); !done)
                return reject(done.error().message());
            return reply_null();
        }));
    table.add_sync("remove_vocab", with_args<CoordState, std::string>({"coord", "id"},
        [](Call&, const CoordPtr& c, const std::string& id) -> Reply {
            if (auto done = vocab::remove_vocab(*c->dictionary, id); !done) return reject(done.error().message());
            return reply_null();
        }));
}

}  // namespace qm::commands
