#include "commands/remote_input_commands.hpp"

#include "commands/coordinator_state.hpp"
#include "commands/events.hpp"
#include "coordinator/coordinator.hpp"
#include "persistence/preferences/preferences_json.hpp"
#include "remote_server/remote_input.hpp"

namespace qm::commands {

void add_remote_input_commands(CommandTable& table) {
    table.add_sync("set_remote_locale", with_args<std::string, CoordState>({"locale", "coord"},
        [](Call& call, const std::string& locale, const CoordPtr& c) -> Reply {
            // The language is a setting like the others: kept in the preferences, which the phone server reads at
            // every start.
            // A code the phone page does not speak changes nothing.
            const std::string kept = prefs::normalize_remote_input_locale(locale);
            if (kept != locale) return reply_null();
            if (c->preferences_snapshot().remoteInputLocale != kept) {
                auto stored = c->preferences->update([&](prefs::Preferences& p) { p.remoteInputLocale = kept; });
                if (!stored) return reject(stored.error().message());
                (void)emit_prefs_changed(call.app(), *stored);
            }
            c->remote_input()->set_locale(kept);
            return reply_null();
        }));
    table.add_sync("regenerate_remote_pin", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        auto pin = c->remote_input()->regenerate_pin();
        if (!pin) return reject("无法生成配对码：系统随机数不可用");
        return reply_json(nlohmann::json(*pin));
    }));
    table.add_sync("list_local_ips", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        return reply_json(nlohmann::json(c->remote_input()->local_ips()));
    }));
    table.add_sync("get_remote_input_status", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        return reply_json(c->remote_input()->status());
    }));
}

}  // namespace qm::commands
