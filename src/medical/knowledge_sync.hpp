#pragma once
// Knowledge synchronisation: the knowledge documents exchanged with the signed-in account's online knowledge base
// (POST /v1/knowledge/sync), merged into the local documents and saved.
//
// The account side (session, bootstrap refresh, the sender with its retries and user messages) belongs to the
// account code, which implements `KnowledgeSyncAccount` and registers it as shared state of the application; the
// workspace's knowledge commands and the sign-in hand-over then call `sync_knowledge_documents`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "medical/knowledge_documents.hpp"
#include "medical/workspace.hpp"

namespace qm::medical {

// The failure text meaning that no account session is stored; the commands show their own text for it.
inline constexpr std::string_view kLoginRequiredMarker = "__login_required__";

class KnowledgeSyncAccount {
public:
    virtual ~KnowledgeSyncAccount() = default;
    // Loads the stored session and checks that it can be used: none when it can; kLoginRequiredMarker when no
    // session is stored; otherwise the user message ("读取账号状态失败：..." or the validity check's text).
    virtual std::optional<std::string> check_session() = 0;
    // GET /v1/client/bootstrap?platform=windows&appVersion=...: the answer, or the user message of the failure.
    virtual Result<nlohmann::json> fetch_bootstrap() = 0;
    // Stores the refreshed account state (lastAccountStatus "active", lastVerifiedAt now) in the session.
    virtual TextStatus save_verified_account_state() = 0;
    // POST /v1/knowledge/sync with the body: the answer, or the user message of the failure.
    virtual Result<nlohmann::json> post_knowledge_sync(const nlohmann::ordered_json& body) = 0;
};

bool is_synced_knowledge_section(std::string_view id);
// "price_table", "project", "faq", "institution", "doctor", "persona", "hotword"; "project" for anything else.
std::string_view knowledge_section_name(std::string_view id);
nlohmann::ordered_json knowledge_sync_entries(const std::vector<MedicalKnowledgeDocument>& documents);

// push true sends the mode "push", false "seed_or_pull". Returns the documents as saved and read back.
Result<std::vector<MedicalKnowledgeDocument>> sync_knowledge_documents(const Workspace& ws,
                                                                       KnowledgeSyncAccount& account,
                                                                       std::vector<MedicalKnowledgeDocument> documents,
                                                                       bool push);

// The not-active refusal of the refreshed account.
inline constexpr std::string_view kAccountNotActive = "账号已停用，请联系管理员处理。";

}  // namespace qm::medical
