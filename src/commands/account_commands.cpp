#include "commands/account_commands.hpp"

#include "account/account_api.hpp"
#include "account/device_id.hpp"
#include "account/session_store.hpp"
#include "account/synced_session.hpp"
#include "core/text.hpp"
#include "framework/event_names.hpp"
#include "logging/logger.hpp"

namespace qm::commands {

void add_account_commands(CommandTable& table, std::shared_ptr<account::SignInKnowledgeSync> knowledge) {
    table.add_sync("get_commercial_device_id", [](Call&) -> Reply {
        auto id = account::commercial_device_id();
        if (!id) return reject(id.error());
        return reply_json(nlohmann::json(*id));
    });
    table.add_sync("get_commercial_session_status", [](Call&) -> Reply {
        auto status = account::commercial_session_status();
        if (!status) return reject(status.error().message());
        return reply_json(*status);
    });
    // The program's own session for a page that has none: the main window's page takes the sign-in the program
    // keeps.
    table.add_sync("get_commercial_session", [](Call& call) -> Reply {
        if (call.window_label() != window::kMain) return reject("the session is handed only to the main window");
        auto stored = account::load_commercial_session();
        if (!stored) return reject(stored.error().message());
        if (!*stored || text::trim((*stored)->token).empty()) return reply_null();
        const account::CommercialSession& s = **stored;
        auto text_or_null = [](const std::optional<std::string>& v) {
            return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
        };
        return reply_json(nlohmann::json{{"token", s.token},
                                         {"expiresAt", text_or_null(s.expires_at)},
                                         {"accountId", text_or_null(s.account_id)},
                                         {"email", text_or_null(s.email)},
                                         {"deviceId", s.device_id}});
    });
    // The pages' own requests to the account service show its failures in the program's words.
    table.add_sync("describe_account_error", with_args<std::string>({"message"},
        [](Call&, const std::string& message) -> Reply {
            return reply_json(nlohmann::json(account::account_service_text(message)));
        }));
    using Text = std::optional<std::string>;
    table.add_async("sync_commercial_session", with_args<Text, Text, Text, Text, Text>(
        {"token", "expiresAt", "accountId", "email", "deviceId"},
        [knowledge](Call& call, Text& token, Text& expires_at, Text& account_id, Text& email,
                    Text& device_id) -> Reply {
            const account::SessionHandOver hand_over{.token = std::move(token),
                                                     .expires_at = std::move(expires_at),
                                                     .account_id = std::move(account_id),
                                                     .email = std::move(email),
                                                     .device_id = std::move(device_id)};
            if (auto stored = account::store_synced_session(hand_over); !stored)
                return reject(stored.error().message());
            if (hand_over.token && !text::trim(*hand_over.token).empty()) {
                if (auto synced = knowledge->seed_or_pull(call.app()); !synced)
                    log::warn("[knowledge-sync] login pull/seed failed: {}", synced.error());
            }
            return reply_null();
        }));
}

}  // namespace qm::commands
