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
    // Applying a hot-word preset: the page's walk over the phrases, one call per part of it instead of one per
    // phrase, so that a preset of a thousand words is one read and one write of the dictionary.
    table.add_sync("add_vocab_batch",
        with_args<CoordState, std::vector<std::string>, std::vector<std::string>>({"coord", "phrases", "enableIds"},
        [](Call&, const CoordPtr& c, const std::vector<std::string>& phrases,
           const std::vector<std::string>& enable_ids) -> Reply {
            const vocab::VocabBatchOutcome done = vocab::add_vocab_batch(*c->dictionary, phrases, enable_ids);
            nlohmann::ordered_json answer;
            answer["added"] = done.added;
            answer["enabled"] = done.enabled;
            answer["failed"] = done.failed;
            return reply_json(answer);
        }));
    table.add_sync("remove_vocab", with_args<CoordState, std::string>({"coord", "id"},
        [](Call&, const CoordPtr& c, const std::string& id) -> Reply {
            if (auto done = vocab::remove_vocab(*c->dictionary, id); !done) return reject(done.error().message());
            return reply_null();
        }));
}

}  // namespace qm::commands
