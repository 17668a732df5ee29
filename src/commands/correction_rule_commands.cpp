#include "commands/correction_rule_commands.hpp"

#include "commands/coordinator_state.hpp"
#include "commands/replies.hpp"
#include "coordinator/coordinator.hpp"
#include "polish/correction_rules.hpp"

namespace qm::commands {

void add_correction_rule_commands(CommandTable& table) {
    table.add_sync("list_correction_rules", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        auto rules = polish::list_correction_rules(*c->correction_rules);
        if (!rules) return reject(rules.error().message());
        return reply_list(*rules, polish::serialize_correction_rule);
    }));
    table.add_sync("add_correction_rule", with_args<CoordState, std::string, std::string>(
        {"coord", "pattern", "replacement"},
        [](Call&, const CoordPtr& c, const std::string& pattern, const std::string& replacement) -> Reply {
            auto rule = polish::add_correction_rule(*c->correction_rules, pattern, replacement);
            if (!rule) return reject(rule.error().message());
            return reply_text(polish::serialize_correction_rule(*rule));
        }));
    table.add_sync("set_correction_rule_enabled", with_args<CoordState, std::string, bool>({"coord", "id", "enabled"},
        [](Call&, const CoordPtr& c, const std::string& id, bool enabled) -> Reply {
            return reply_status(polish::set_correction_rule_enabled(*c->correction_rules, id, enabled));
        }));
    table.add_sync("remove_correction_rule", with_args<CoordState, std::string>({"coord", "id"},
        [](Call&, const CoordPtr& c, const std::string& id) -> Reply {
            return reply_status(polish::remove_correction_rule(*c->correction_rules, id));
        }));
}

}  // namespace qm::commands
