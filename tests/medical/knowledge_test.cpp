// Knowledge documents and their synchronisation with the account's online knowledge base.
#include <gtest/gtest.h>

#include "medical/knowledge_documents.hpp"
#include "medical/knowledge_sync.hpp"
#include "medical_fixture.hpp"

namespace qm::medical::testing {
namespace {

using KnowledgeDocumentTest = WorkspaceTest;

std::string chars(std::size_t n, std::string_view ch = "字") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += ch;
    return s;
}

MedicalKnowledgeDocument doc(std::string id, std::string body) {
    return {std::move(id), "t", "d", std::move(body), {}, {}};
}

TEST_F(KnowledgeDocumentTest, EmptyRootLoadsTenEmptyMedicalSections) {
    auto docs = load_knowledge_documents(*ws);
    ASSERT_TRUE(docs) << docs.error();
    ASSERT_EQ(docs->size(), 10u);
    EXPECT_EQ((*docs)[0].id, "reply_persona");
    EXPECT_EQ((*docs)[3].title, "项目价格表");
    for (const auto& d : *docs) EXPECT_EQ(d.body, "") << d.id;
}

TEST_F(KnowledgeDocumentTest, BodiesAreLimitedTo5000CharactersBeforeAnythingIsWritten) {
    ASSERT_TRUE(save_knowledge_documents(*ws, {doc("main_projects", chars(5000))}));
    ASSERT_TRUE(save_knowledge_documents(*ws, {doc("reply_persona", "旧人设")}));
    auto refused = save_knowledge_documents(
        *ws, {doc("reply_persona", "新人设"), doc("price_table", chars(4998, "a") + "\n\n\n")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "项目价格表超过 5000 字限制（当前 5001 字），请精简后再保存。");
    // The first section in table order was not written either.
    EXPECT_EQ(slurp(shared_root() / "05_标准回复话术" / "回复人设介绍.txt"), "旧人设");
    EXPECT_EQ(slurp(shared_root() / "02_医生项目门店说明" / "主推项目.txt"), chars(5000));
}

TEST_F(KnowledgeDocumentTest, SaveTrimsTheEndCarriesRevisionsAndIgnoresOtherIds) {
    auto first = doc("doctors", "  张医生  \n\n");
    first.revision = 3;
    first.updated_at = "2026-01-01";
    auto saved = save_knowledge_documents(*ws, {first, doc("doctors", "second"), doc("ip_profile", "x")});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(slurp(shared_root() / "02_医生项目门店说明" / "医生资料.txt"), "  张医生");
    const auto& d = (*saved)[6];
    EXPECT_EQ(d.id, "doctors");
    EXPECT_EQ(d.title, "医生资料");
    EXPECT_EQ(d.revision, 3);
    EXPECT_EQ(d.updated_at, "2026-01-01");
    EXPECT_FALSE((*saved)[0].revision);

    KnowledgeDocumentsResult result{{d, (*saved)[0]}, "local_only", "m"};
    EXPECT_EQ(
        knowledge_documents_to_json(result),
        R"({"documents":[{"id":"doctors","title":"医生资料","description":"填写医生姓名、职务、擅长方向与公开介绍。","body":"  张医生","revision":3,"updatedAt":"2026-01-01"},)"
        R"({"id":"reply_persona","title":"回复人设介绍","description":"填写希望账号回复时呈现的人设与表达偏好。","body":""}],"syncStatus":"local_only","message":"m"})");
}

TEST(KnowledgeDocumentArgs, AbsentAndNullOptionalFieldsBothMeanNone) {
    auto docs = knowledge_documents_from_value(nlohmann::json::parse(
        R"([{"id":"a","title":"t","description":"d","body":"b","revision":null},
            {"id":"b","title":"t","description":"d","body":"b","revision":7,"updatedAt":"u","extra":1}])"));
    ASSERT_TRUE(docs) << docs.error();
    EXPECT_FALSE((*docs)[0].revision);
    EXPECT_EQ((*docs)[1].revision, 7);
    auto bad = knowledge_documents_from_value(nlohmann::json::parse(R"([{"id":"a","title":"t","description":"d"}])"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "missing field `body`");
    EXPECT_FALSE(knowledge_documents_from_value(
        nlohmann::json::parse(R"([{"id":"a","title":"t","description":"d","body":"b","revision":2.5}])")));
}

// ---- synchronisation ----

class FakeAccount : public KnowledgeSyncAccount {
public:
    std::optional<std::string> session_refusal;
    nlohmann::json bootstrap = {{"account", {{"status", "active"}}}};
    Result<nlohmann::json> answer = nlohmann::json::object();
    std::vector<nlohmann::ordered_json> posted;
    int verified_saves = 0;

    std::optional<std::string> check_session() override { return session_refusal; }
    Result<nlohmann::json> fetch_bootstrap() override { return bootstrap; }
    TextStatus save_verified_account_state() override {
        ++verified_saves;
        return {};
    }
    Result<nlohmann::json> post_knowledge_sync(const nlohmann::ordered_json& body) override {
        posted.push_back(body);
        return answer;
    }
};

using KnowledgeSyncTest = WorkspaceTest;

TEST_F(KnowledgeSyncTest, NoSessionSendsNothing) {
    FakeAccount account;
    account.session_refusal = std::string(kLoginRequiredMarker);
    auto r = sync_knowledge_documents(*ws, account, {}, true);
    EXPECT_EQ(r.error(), "__login_required__");
    EXPECT_TRUE(account.posted.empty());
}

TEST_F(KnowledgeSyncTest, SendsEntriesAndMergesTheAnswer) {
    FakeAccount account;
    account.answer = nlohmann::json::parse(R"({"documents":[
        {"source_key":" doctors ","title":"医生","content":"云端医生","updated_at":null,"updatedAt":"x","revision":-1},
        {"source_key":5,"sourceKey":"price_table","content":"skipped"},
        {"sourceKey":"new_terms","title":"","revision":2.5,"updatedAt":"u"},
        {"sourceKey":"unknown","content":"dropped"},
        "not an object"]})");
    auto local = load_knowledge_documents(*ws);
    ASSERT_TRUE(local);
    (*local)[3].revision = 3;  // price_table
    (*local)[0].body = "本地人设";
    auto r = sync_knowledge_documents(*ws, account, *local, false);
    ASSERT_TRUE(r) << r.error();

    ASSERT_EQ(account.posted.size(), 1u);
    const auto& body = account.posted[0];
    EXPECT_EQ(body["mode"], "seed_or_pull");
    EXPECT_EQ(body["industryPack"], "medical_ip");
    ASSERT_EQ(body["documents"].size(), 10u);
    EXPECT_EQ(
        body["documents"][0].dump(),
        R"({"baseRevision":null,"content":"本地人设","kind":"persona","sourceKey":"reply_persona","tags":"设置页,回复人设介绍","title":"回复人设介绍"})");
    EXPECT_EQ(body["documents"][3]["baseRevision"], 3);
    EXPECT_EQ(account.verified_saves, 1);

    const auto& doctors = (*r)[6];
    EXPECT_EQ(doctors.body, "云端医生");
    EXPECT_FALSE(doctors.updated_at);
    EXPECT_EQ(doctors.revision, -1);
    EXPECT_EQ(slurp(shared_root() / "02_医生项目门店说明" / "医生资料.txt"), "云端医生");
    EXPECT_EQ((*r)[7].body, "");  // new_terms: no content means an empty body
    EXPECT_FALSE((*r)[7].revision);
    EXPECT_EQ((*r)[7].updated_at, "u");
    EXPECT_EQ((*r)[0].body, "本地人设");  // not in the answer: unchanged
}

TEST_F(KnowledgeSyncTest, RefusalsOfTheService) {
    FakeAccount account;
    account.answer = nlohmann::json::parse(R"({"items":[]})");
    EXPECT_EQ(sync_knowledge_documents(*ws, account, {}, true).error(), "账号服务没有返回业务资料。");
    account.bootstrap = nlohmann::json::parse(R"({"ok":true})");
    EXPECT_EQ(sync_knowledge_documents(*ws, account, {}, true).error(), "账号服务返回异常，请稍后再试。");
    account.bootstrap = nlohmann::json::parse(R"({"account":{"status":"disabled"}})");
    EXPECT_EQ(sync_knowledge_documents(*ws, account, {}, true).error(), kAccountNotActive);
    EXPECT_EQ(account.posted.size(), 1u);
}

}  // namespace
}  // namespace qm::medical::testing
