#include "commands/knowledge_sync_wiring.hpp"

#include <mutex>

#include "account/session_store.hpp"
#include "account/verification.hpp"
#include "core/error.hpp"
#include "medical/knowledge_documents.hpp"
#include "medical/medical_cases.hpp"

namespace qm::commands {

namespace {
constexpr std::string_view kKnowledgeSyncPath = "/v1/knowledge/sync";
}  // namespace

std::optional<std::string> AccountKnowledgeSync::check_session() {
    auto stored = account::load_commercial_session();
    if (!stored) return account::kLoadFailedPrefix + stored.error().message();
    if (!*stored) return std::string(medical::kLoginRequiredMarker);
    return account::check_session_valid(**stored, context_.time());
}

medical::Result<nlohmann::json> AccountKnowledgeSync::fetch_bootstrap() {
    auto session = account::load_usable_session(context_);
    if (!session) return medical::failure(session.error());
    return account::get_account_json(context_, *session, account::kBootstrapPath);
}

TextStatus AccountKnowledgeSync::save_verified_account_state() {
    auto session = account::load_usable_session(context_);
    if (!session) return medical::failure(session.error());
    const std::string now = account::session_timestamp(context_.time().now());
    auto saved = account::save_commercial_session_if_current(session->token, session->device_id,
                                                             [&](account::CommercialSession& s) {
                                                                 s.last_account_status = "active";
                                                                 s.last_verified_at = now;
                                                             });
    if (!saved) return medical::failure(saved.error().message());
    return {};
}

medical::Result<nlohmann::json> AccountKnowledgeSync::post_knowledge_sync(const nlohmann::ordered_json& body) {
    auto session = account::load_usable_session(context_);
    if (!session) return medical::failure(session.error());
    // The sender takes a sorted value; the body's keys are already in ascending order.
    return account::post_account_json(context_, *session, kKnowledgeSyncPath, nlohmann::json::parse(body.dump()));
}

TextStatus WorkspaceSignInKnowledgeSync::seed_or_pull(const framework::AppHandle& app) {
    auto ws = medical::workspace_of(app);
    std::lock_guard lock(medical::knowledge_documents_lock(*ws));
    auto documents = medical::load_knowledge_documents(*ws);
    if (!documents) return std::unexpected(documents.error());
    auto synced = medical::sync_knowledge_documents(*ws, *account_, std::move(*documents), /*push=*/false);
    if (!synced) return std::unexpected(synced.error());
    return {};
}

}  // namespace qm::commands
