#include "commands/vocab_commands.hpp"

#include "coordinator/coordinator.hpp"
#include "persistence/dictionary/dictionary_store.hpp"

namespace qm::commands {

namespace {

// The Coordinator's dictionary store, or the text the call is rejected with.
std::expected<vocab::DictionaryStore*, std::string> dictionary_of(Call& call) {
    auto c = call.state<coord::Coordinator>("coord");
    if (!c) return std::unexpected(c.error());
    return (*c)->dictionary.get();
}

}  // namespace

void add_vocab_commands(CommandTable& table) {
    table.add_sync("set_vocab_enabled", [](Call& call) -> Reply {
        auto store = dictionary_of(call);
        if (!store) return reject(store.error());
        auto args = call.args<std::string, bool>("id", "enabled");
        if (!args) return reject(args.error());
        const auto& [id, enabled] = *args;
        if (auto done = vocab::set_vocab_enabled(**store, id, enabled); !done) return reject(done.error().message());
        return reply_null();
    });
    table.add_sync("remove_vocab", [](Call& call) -> Reply {
        auto store = dictionary_of(call);
        if (!store) return reject(store.error());
        auto id = call.arg<std::string>("id");
        if (!id) return reject(id.error());
        if (auto done = vocab::remove_vocab(**store, *id); !done) return reject(done.error().message());
        return reply_null();
    });
}

}  // namespace qm::commands
