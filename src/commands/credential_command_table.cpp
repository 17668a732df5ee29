#include "commands/credential_command_table.hpp"

#include "commands/coordinator_state.hpp"
#include "commands/credential_commands.hpp"
#include "commands/events.hpp"
#include "coordinator/asr_wiring/readiness.hpp"
#include "coordinator/coordinator.hpp"
#include "json/writer.hpp"
#include "polish/codex_auth.hpp"

namespace qm::commands {

namespace {

Reply from(const Status& status) {
    if (!status) return reject(status.error().message());
    return reply_null();
}

// The services every credential command shares: the change event goes to every window of the calling application.
CredentialCommandServices base_services(const Call& call) {
    CredentialCommandServices services;
    services.emit_credentials_changed = [app = call.app()] { (void)app.emit_text(event::kCredentialsChanged, "null"); };
    services.codex_signed_in = [] { return polish::read_codex_auth(polish::codex_auth_path()).has_value(); };
    return services;
}

// The switch of the speech provider also reaches the Coordinator: the engine-status event and the releases of
// the local runtimes it keeps.
CredentialCommandServices asr_switch_services(const Call& call, const std::shared_ptr<coord::Coordinator>& c) {
    CredentialCommandServices services = base_services(call);
    services.emit_local_asr_engine_changed = [c] { coord::emit_local_asr_engine_changed(*c); };
    services.release_foundry_model = [c]() -> Status {
        auto released = c->services().local_engines->release_foundry_model(c->foundry_runtime);
        if (!released) return fail(released.error());
        return {};
    };
    services.release_sherpa_model = [c] {
        // A load under way for the provider being left gives up at its next check instead of filling a slot.
        if (c->sherpa_runtime) c->sherpa_runtime->prepare_stop.request();
        c->services().local_engines->release_sherpa_model(c->sherpa_runtime);
    };
    return services;
}

}  // namespace

bool codex_sign_in_not_available() { return false; }

void add_credential_commands(CommandTable& table) {
    table.add_sync("set_credential", with_args<std::string, std::string>({"account", "value"},
        [](Call& call, const std::string& account, const std::string& value) -> Reply {
            return from(set_credential(base_services(call), call.window_label(), account, value));
        }));
    table.add_sync("read_credential", with_args<std::string>({"account"},
        [](Call& call, const std::string& account) -> Reply {
            auto value = read_credential(call.window_label(), account);
            if (!value) return reject(value.error().message());
            if (!*value) return reply_null();
            json::Writer w(json::Layout::Compact);
            w.string(**value);
            return reply_text(w.take());
        }));
    table.add_sync("get_credentials", [](Call& call) -> Reply {
        return reply_json(credentials_status_json(get_credentials(base_services(call))));
    });
    table.add_sync("set_active_llm_provider", with_args<std::string>({"provider"},
        [](Call&, const std::string& provider) -> Reply { return from(set_active_llm_provider(provider)); }));
    table.add_async("set_active_asr_provider", with_args<CoordState, std::string>({"coord", "provider"},
        [](Call& call, const CoordPtr& c, const std::string& provider) -> Reply {
            return from(set_active_asr_provider(asr_switch_services(call, c), provider));
        }));
}

}  // namespace qm::commands
