#include "commands/ui_commands.hpp"

#include "commands/coordinator_state.hpp"
#include "commands/replies.hpp"
#include "coordinator/coordinator.hpp"
#include "persistence/dictionary/dictionary_store.hpp"
#include "persistence/vocab_presets/vocab_presets.hpp"

namespace qm::commands {

namespace {

void restart(Call call) { call.app().restart(); }

// The `store` argument: the whole preset store in the pages' form.
std::expected<vocab::VocabPresetStore, std::string> decode_vocab_preset_store(const nlohmann::json& value) {
    auto read = vocab::vocab_preset_store_from_value(nlohmann::ordered_json(value));
    if (!read) return std::unexpected(read.error().message());
    return std::move(*read);
}

}  // namespace

void add_ui_commands(CommandTable& table) {
    table.add_sync("add_vocab", with_args<CoordState, std::string, std::optional<std::string>>(
        {"coord", "phrase", "note"},
        [](Call&, const CoordPtr& c, const std::string& phrase, std::optional<std::string>& note) -> Reply {
            auto entry = vocab::add_vocab(*c->dictionary, phrase, std::move(note));
            if (!entry) return reject(entry.error().message());
            return reply_text(vocab::serialize_dictionary_entry(*entry));
        }));
    table.add_sync("list_vocab", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        auto entries = vocab::list_vocab(*c->dictionary);
        if (!entries) return reject(entries.error().message());
        return reply_list(*entries, vocab::serialize_dictionary_entry);
    }));
    // The call stays unanswered: the process is replaced by a new instance.
    table.add_raw("restart_app", restart);
    table.add_raw("reset_accessibility_permission_and_restart_app", restart);
    table.add_sync("list_vocab_presets", [](Call&) -> Reply {
        auto store = vocab::list_vocab_presets();
        if (!store) return reject(store.error().message());
        return reply_text(vocab::serialize_vocab_preset_store(*store));
    });
    table.add_sync("save_vocab_presets", with_args<Decoded<&decode_vocab_preset_store>>({"store"},
        [](Call&, const vocab::VocabPresetStore& store) -> Reply {
            return reply_status(vocab::save_vocab_presets(store));
        }));
}

}  // namespace qm::commands
