#include "medical/knowledge_sync.hpp"

#include <map>

#include "core/text.hpp"
#include "logging/logger.hpp"

namespace qm::medical {

using namespace qm::text;

namespace {

constexpr std::string_view kBadBootstrap = "账号服务返回异常，请稍后再试。";
constexpr std::string_view kNoDocuments = "账号服务没有返回业务资料。";

struct SectionKind {
    std::string_view id, kind;
};
constexpr SectionKind kKinds[] = {
    {"price_table", "price_table"}, {"main_projects", "project"}, {"project_features", "project"},
    {"standard_qa_library", "faq"},  {"consultation_skill", "project"}, {"recovery_advice", "project"},
    {"clinic_contact", "institution"}, {"doctors", "doctor"}, {"reply_persona", "persona"}, {"new_terms", "hotword"},
};

}  // namespace

bool is_synced_knowledge_section(std::string_view id) {
    for (const auto& k : kKinds)
        if (k.id == id) return true;
    return false;
}

std::string_view knowledge_section_name(std::string_view id) {
    for (const auto& k : kKinds)
        if (k.id == id) return k.kind;
    return "project";
}

nlohmann::ordered_json knowledge_sync_entries(const std::vector<MedicalKnowledgeDocument>& documents) {
    auto entries = nlohmann::ordered_json::array();
    for (const auto& d : documents) {
        if (!is_synced_knowledge_section(d.id)) continue;
        nlohmann::ordered_json e = nlohmann::ordered_json::object();  // keys in ascending order
        e["baseRevision"] = d.revision ? nlohmann::ordered_json(*d.revision) : nlohmann::ordered_json(nullptr);
        e["content"] = d.body;
        e["kind"] = std::string(knowledge_section_name(d.id));
        e["sourceKey"] = d.id;
        e["tags"] = "设置页," + d.title;
        e["title"] = d.title;
        entries.push_back(std::move(e));
    }
    return entries;
}

Result<std::vector<MedicalKnowledgeDocument>> sync_knowledge_documents(const Workspace& ws,
                                                                       KnowledgeSyncAccount& account,
                                                                       std::vector<MedicalKnowledgeDocument> documents,
                                                                       bool push) {
    if (auto refused = account.check_session()) return failure(*refused);
    auto bootstrap = account.fetch_bootstrap();
    if (!bootstrap) return failure(bootstrap.error());
    if (!bootstrap->is_object() || !bootstrap->contains("account") || !(*bootstrap)["account"].is_object())
        return failure(std::string(kBadBootstrap));
    const auto& acct = (*bootstrap)["account"];
    if (!acct.contains("status") || !acct["status"].is_string() || acct["status"].get<std::string>() != "active")
        return failure(std::string(kAccountNotActive));
    if (auto saved = account.save_verified_account_state(); !saved)
        log::warn("[knowledge-sync] refreshed account state not saved: {}", saved.error());
    if (auto refused = account.check_session()) return failure(*refused);

    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["documents"] = knowledge_sync_entries(documents);
    body["industryPack"] = "medical_ip";
    body["mode"] = push ? "push" : "seed_or_pull";
    auto answer = account.post_knowledge_sync(body);
    if (!answer) return failure(answer.error());
    if (!answer->is_object() || !answer->contains("documents") || !(*answer)["documents"].is_array())
        return failure(std::string(kNoDocuments));

    std::map<std::string, const nlohmann::json*> index;
    for (const auto& item : (*answer)["documents"]) {
        if (!item.is_object()) continue;
        const nlohmann::json* key = nullptr;
        if (item.contains("source_key")) key = &item["source_key"];
        else if (item.contains("sourceKey")) key = &item["sourceKey"];
        if (!key || !key->is_string()) continue;
        std::string k(trim(key->get<std::string>()));
        if (k.empty()) continue;
        index[k] = &item;  // a later item with the same key wins
    }
    for (auto& d : documents) {
        auto it = index.find(d.id);
        if (it == index.end()) continue;
        const auto& a = *it->second;
        if (a.contains("title") && a["title"].is_string()) d.title = a["title"].get<std::string>();
        d.body = a.contains("content") && a["content"].is_string() ? a["content"].get<std::string>() : std::string();
        if (a.contains("updated_at"))
            d.updated_at =
                a["updated_at"].is_string() ? std::optional(a["updated_at"].get<std::string>()) : std::nullopt;
        else
            d.updated_at = a.contains("updatedAt") && a["updatedAt"].is_string()
                               ? std::optional(a["updatedAt"].get<std::string>())
                               : std::nullopt;
        d.revision = std::nullopt;
        if (a.contains("revision")) {
            const auto& r = a["revision"];
            if (r.is_number_integer() && !r.is_number_unsigned()) d.revision = r.get<std::int64_t>();
            else if (r.is_number_unsigned() && r.get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
                d.revision = static_cast<std::int64_t>(r.get<std::uint64_t>());
        }
    }
    return save_knowledge_documents(ws, documents);
}

}  // namespace qm::medical
