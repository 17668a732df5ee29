#include "commands/polish_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/provider_checks.hpp"
#include "persistence/preferences/default_style_prompts.hpp"

namespace qm::commands {

void add_polish_commands(CommandTable& table) {
    table.add_sync("get_default_style_system_prompts", [](Call&) -> Reply {
        const prefs::StyleSystemPrompts p = prefs::default_style_system_prompts();
        nlohmann::ordered_json out;
        out["raw"] = p.raw;
        out["light"] = p.light;
        out["structured"] = p.structured;
        out["formal"] = p.formal;
        return reply_json(out);
    });
    table.add_async("list_provider_models", with_args<std::string>({"kind"},
        [](Call&, const std::string& kind) -> Reply {
            auto models = list_provider_models(kind);
            if (!models) return reject(models.error());
            nlohmann::ordered_json out;
            out["models"] = *models;
            return reply_json(out);
        }));
    table.add_async("validate_provider_credentials", with_args<std::string>({"kind"},
        [](Call&, const std::string& kind) -> Reply {
            if (auto ok = validate_provider_credentials(kind); !ok) return reject(ok.error());
            nlohmann::ordered_json out;
            out["ok"] = true;
            return reply_json(out);
        }));
}

}  // namespace qm::commands
