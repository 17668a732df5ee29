// The knowledge synchronisation through the account code, against an account service on 127.0.0.1: the sign-in
// step pulls the online documents into the section files, and the session records the refreshed account state.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "account/session_store.hpp"
#include "account/verification.hpp"
#include "commands/knowledge_sync_wiring.hpp"
#include "core/clock.hpp"
#include "medical/knowledge_documents.hpp"
#include "medical/workspace.hpp"
#include "support/fake_http_server.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

namespace qm::commands::testing {
namespace {

namespace fs = std::filesystem;

class KnowledgeSyncWiringTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::optional<testsupport::ScopedEnv> appdata;
    std::optional<testsupport::ScopedEnv> api_base;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    void SetUp() override {
        appdata.emplace("APPDATA", dir.path().string());
        api_base.emplace("FERNCAST_API_BASE", std::nullopt);
    }
    std::shared_ptr<AccountKnowledgeSync> account_side() {
        return std::make_shared<AccountKnowledgeSync>(
            account::AccountContext{nullptr, clock, std::make_shared<account::VerifiedSessionCache>()});
    }
    std::shared_ptr<medical::Workspace> workspace() {
        medical::WorkspaceServices options;
        fs::path base = dir.path() / "com.tarnwick.quillmate";
        options.app_data_dir = [base]() -> medical::Result<fs::path> { return base; };
        return std::make_shared<medical::Workspace>(std::move(options));
    }
};

testsupport::CannedResponse service(const testsupport::RecordedRequest& r) {
    if (r.target().starts_with("/v1/client/bootstrap"))
        return {200, R"({"account":{"status":"active","id":"acc-1"}})"};
    if (r.target() == "/v1/knowledge/sync")
        return {
            200,
            R"({"documents":[{"source_key":"doctors","title":"医生资料","content":"线上的医生资料","revision":5,"updated_at":"2026-12-01T00:00:00Z"}]})"};
    return {404, R"({"message":"not found"})"};
}

TEST_F(KnowledgeSyncWiringTest, SignInPullsTheOnlineDocumentsIntoTheSectionFiles) {
    testsupport::FakeHttpServer server(&service);
    api_base.emplace("FERNCAST_API_BASE", server.base());
    account::CommercialSession session;
    session.token = "tok";
    session.device_id = "dev";
    session.account_id = "acc-1";
    ASSERT_TRUE(account::save_commercial_session(session));

    // The application's own workspace: <APPDATA>/<identifier>, the account read from the saved session.
    testsupport::RunningApp running;
    WorkspaceSignInKnowledgeSync step(account_side());
    auto done = step.seed_or_pull(running.handle());
    ASSERT_TRUE(done) << done.error();

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method(), "GET");
    EXPECT_EQ(requests[1].target(), "/v1/knowledge/sync");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
    auto body = nlohmann::json::parse(requests[1].body);
    EXPECT_EQ(body["mode"], "seed_or_pull");
    EXPECT_EQ(body["industryPack"], "medical_ip");
    EXPECT_EQ(body["documents"].size(), 10u);

    // The account's own knowledge folder now holds the online text.
    std::ifstream in(dir.path() / running.handle().identifier() / "学习知识库" / "账号" / "acc-1" / "02_医生项目门店说明" /
                     "医生资料.txt");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "线上的医生资料");
    auto stored = account::load_commercial_session();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->last_account_status, "active");
    EXPECT_EQ((*stored)->last_verified_at, "2026-01-01T00:00:00+00:00");
}

TEST_F(KnowledgeSyncWiringTest, WithoutASessionTheMarkerComesBackAndNothingIsSent) {
    testsupport::FakeHttpServer server(&service);
    api_base.emplace("FERNCAST_API_BASE", server.base());
    auto ws = workspace();
    auto r = medical::sync_knowledge_documents(*ws, *account_side(), {}, true);
    EXPECT_EQ(r.error(), "__login_required__");
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qm::commands::testing
