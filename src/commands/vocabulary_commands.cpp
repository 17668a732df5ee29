#include "commands/vocabulary_commands.hpp"

#include "coordinator/coordinator.hpp"
#include "persistence/dictionary/dictionary_store.hpp"
#include "polish/correction_rules.hpp"

namespace qm::commands {

namespace {

Reply from_status(const Status& done) {
    if (!done) return reject(done.error().message());
    return reply_null();
}

}  // namespace

void add_vocabulary_commands(CommandTable& table) {
    table.add_sync("set_vocab_enabled", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto id = call.arg<std::string>("id");
        if (!id) return reject(id.error());
        auto enabled = call.arg<bool>("enabled");
        if (!enabled) return reject(enabled.error());
        return from_status(vocab::set_vocab_enabled(*(*c)->dictionary, *id, *enabled));
    });
    table.add_sync("remove_vocab", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto id = call.arg<std::string>("id");
        if (!id) return reject(id.error());
        return from_status(vocab::remove_vocab(*(*c)->dictionary, *id));
    });

    table.add_sync("list_correction_rules", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto rules = polish::list_correction_rules(*(*c)->correction_rules);
        if (!rules) return reject(rules.error().message());
        std::string out = "[";
        for (std::size_t i = 0; i < rules->size(); ++i) {
            if (i != 0) out.push_back(',');
            out += polish::serialize_correction_rule((*rules)[i]);
        }
        out.push_back(']');
        return reply_text(std::move(out));
    });
    table.add_sync("add_correction_rule", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto pattern = call.arg<std::string>("pattern");
        if (!pattern) return reject(pattern.error());
        auto replacement = call.arg<std::string>("replacement");
        if (!replacement) return reject(replacement.error());
        auto rule = polish::add_correction_rule(*(*c)->correction_rules, *pattern, *replacement);
        if (!rule) return reject(rule.error().message());
        return reply_text(polish::serialize_correction_rule(*rule));
    });
    table.add_sync("set_correction_rule_enabled", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto id = call.arg<std::string>("id");
        if (!id) return reject(id.error());
        auto enabled = call.arg<bool>("enabled");
        if (!enabled) return reject(enabled.error());
        return from_status(polish::set_correction_rule_enabled(*(*c)->correction_rules, *id, *enabled));
    });
    table.add_sync("remove_correction_rule", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto id = call.arg<std::string>("id");
        if (!id) return reject(id.error());
        return from_status(polish::remove_correction_rule(*(*c)->correction_rules, *id));
    });
}

}  // namespace qm::commands
