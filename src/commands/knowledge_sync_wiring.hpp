#pragma once
// The knowledge synchronisation joined to the account code: the account side of the exchange (stored session,
// bootstrap refresh, POST /v1/knowledge/sync through the retrying sender) and the knowledge step of a sign-in.
#include <memory>

#include "account/account_api.hpp"
#include "account/sign_in_knowledge.hpp"
#include "core/error.hpp"
#include "medical/knowledge_sync.hpp"

namespace qm::commands {

// Every call reads the stored session anew, so concurrent synchronisations share nothing.
class AccountKnowledgeSync final : public medical::KnowledgeSyncAccount {
public:
    explicit AccountKnowledgeSync(account::AccountContext context = {}) : context_(std::move(context)) {}
    std::optional<std::string> check_session() override;
    medical::Result<nlohmann::json> fetch_bootstrap() override;
    TextStatus save_verified_account_state() override;
    medical::Result<nlohmann::json> post_knowledge_sync(const nlohmann::ordered_json& body) override;

private:
    account::AccountContext context_;
};

// After a sign-in: loads the knowledge documents and synchronises them in seed-or-pull mode.
class WorkspaceSignInKnowledgeSync final : public account::SignInKnowledgeSync {
public:
    explicit WorkspaceSignInKnowledgeSync(std::shared_ptr<medical::KnowledgeSyncAccount> account)
        : account_(std::move(account)) {}
    TextStatus seed_or_pull(const framework::AppHandle& app) override;

private:
    std::shared_ptr<medical::KnowledgeSyncAccount> account_;
};

}  // namespace qm::commands
