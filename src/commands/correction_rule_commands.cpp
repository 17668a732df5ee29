#include "commands/correction_rule_commands.hpp"

#include "commands/replies.hpp"
#include "coordinator/coordinator.hpp"
#include "polish/correction_rules.hpp"

namespace qm::commands {

void add_correction_rule_commands(CommandTable& table) {
    table.add_sync("list_correction_rules", [](Call& call) -> Reply {
        auto c = call.state<coord::Coordinator>("coord");
        if (!c) return reject(c.error());
        auto rules = polish::list_correction_rules(*(*c)->correction_rules);
        if (!rules) return reject(rules.error().message());
        return reply_list(*rules, polish::serialize_correction_rule);
    });
    table.add_sync("add_correction_rule", [](Call& call) -> Reply {
        auto args = call.args<State<coord::Coordinator>, std::string, std::string>("coord", "pattern", "replacement");
        if (!args) return reject(args.error());
        const auto& [c, pattern, replacement] = *args;
        auto rule = polish::add_correction_rule(*c->correction_rules, pattern, replacement);
        if (!rule) return reject(rule.error().message());
        return reply_text(polish::serialize_correction_rule(*rule));
    });
    table.add_sync("set_correction_rule_enabled", [](Call& call) -> Reply {
        auto args = call.args<State<coord::Coordinator>, std::string, bool>("coord", "id", "enabled");
        if (!args) return reject(args.error());
        const auto& [c, id, enabled] = *args;
        return reply_status(polish::set_correction_rule_enabled(*c->correction_rules, id, enabled));
    });
    table.add_sync("remove_correction_rule", [](Call& call) -> Reply {
        auto args = call.args<State<coord::Coordinator>, std::string>("coord", "id");
        if (!args) return reject(args.error());
        const auto& [c, id] = *args;
        return reply_status(polish::remove_correction_rule(*c->correction_rules, id));
    });
}

}  // namespace qm::commands
