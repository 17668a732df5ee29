// The account commands as the main window's page calls them over the real page bridge: the device identifier,
// sign-in hand-over (both ways), status, sign-out, their refusals, and the knowledge step after a sign-in.
#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>

#include "support/bridge_client.hpp"
#include "support/running_app.hpp"
#include "account/device_id.hpp"
#include "account/session_store.hpp"
#include "account/verification.hpp"
#include "commands/account_commands.hpp"
#include "core/atomic_file.hpp"
#include "support/coordinator_fixture.hpp"
#include "logging/logger.hpp"

namespace qm::commands::testing {
namespace {
namespace fs = std::filesystem;

class RecordingKnowledgeSync final : public account::SignInKnowledgeSync {
public:
    std::atomic<int> runs{0};
    std::expected<void, std::string> result;
    std::expected<void, std::string> seed_or_pull(const framework::AppHandle& app) override {
        EXPECT_TRUE(static_cast<bool>(app));
        ++runs;
        return result;
    }
};

class AccountCommandsTest : public coord::testing::CoordinatorTest {
protected:
    std::shared_ptr<RecordingKnowledgeSync> knowledge = std::make_shared<RecordingKnowledgeSync>();
    CommandTable table;
    std::unique_ptr<testsupport::RunningApp> running;
    std::unique_ptr<testsupport::BridgeClient> page;

    void SetUp() override {
        CoordinatorTest::SetUp();
        add_account_commands(table, knowledge);
        running = std::make_unique<testsupport::RunningApp>(
            testsupport::test_app_config(), [&](framework::Builder& b) { b.invoke_handler(table.invoke_handler()); });
        const std::string origin = running->handle().bridge_origin();
        const auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
        page = testsupport::BridgeClient::connect(port,
                                                  testsupport::token_of(running->handle().get_window("main")->url()));
        ASSERT_TRUE(page);
    }
    void TearDown() override {
        page.reset();
        running.reset();
        CoordinatorTest::TearDown();
    }
    fs::path session_path() const { return dir.path() / "roaming" / "Quillmate" / "commercial_session.json"; }

    // The result of a successful call, or the rejection text prefixed with "rejected: ".
    nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        auto frame = page->call(command, args);
        if (!frame) return "no answer";
        if ((*frame)["ok"] == true) return (*frame)["result"];
        return "rejected: " + (*frame)["error"].get<std::string>();
    }
    nlohmann::json status() { return call("get_commercial_session_status"); }

    // (ok, exact answer text) of a call handed straight to `commands`, the way the bridge hands it over.
    std::pair<bool, std::string> dispatch(const CommandTable& commands, const std::string& name, nlohmann::json args) {
        auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        framework::Invoke invoke{name, std::move(args), "main", running->handle().state(),
                                 framework::Responder([answered](bool ok, std::string text) {
                                     answered->set_value({ok, std::move(text)});
                                 })};
        EXPECT_TRUE(commands.dispatch(std::move(invoke)));
        auto future = answered->get_future();
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }
};

TEST_F(AccountCommandsTest, StatusKeysGoOutInTheirOrder) {
    EXPECT_EQ(
        dispatch(table, "get_commercial_session_status", nlohmann::json::object()),
        std::make_pair(true, std::string(R"({"loggedIn":false,"email":null,"deviceId":null,"lastVerifiedAt":null})")));
    ASSERT_EQ(call("sync_commercial_session", {{"token", "t"}, {"deviceId", "d"}, {"email", "e"}}), nullptr);
    EXPECT_EQ(
        dispatch(table, "get_commercial_session_status", nlohmann::json::object()),
        std::make_pair(true, std::string(R"({"loggedIn":true,"email":"e","deviceId":"d","lastVerifiedAt":null})")));
}

TEST_F(AccountCommandsTest, SignInStatusAndSignOut) {
    EXPECT_EQ(status(),
              nlohmann::json::parse(R"({"loggedIn":false,"email":null,"deviceId":null,"lastVerifiedAt":null})"));

    EXPECT_EQ(call("sync_commercial_session", {{"token", " tok-1 "}, {"expiresAt", "2027-01-01T00:00:00Z"},
                                               {"accountId", "acc"}, {"email", " 用户@example.test "},
                                               {"deviceId", " windows_ab "}}),
              nullptr);
    EXPECT_EQ(knowledge->runs, 1);
    auto stored = account::load_commercial_session();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->token, "tok-1");
    EXPECT_EQ((*stored)->device_id, "windows_ab");
    EXPECT_EQ((*stored)->email, "用户@example.test");
    EXPECT_EQ((*stored)->expires_at, "2027-01-01T00:00:00Z");
    EXPECT_EQ(status(),
              nlohmann::json::parse(
                  R"({"loggedIn":true,"email":"用户@example.test","deviceId":"windows_ab","lastVerifiedAt":null})"));
    // A page without a sign-in of its own takes the program's.
    EXPECT_EQ(call("get_commercial_session"),
              nlohmann::json::parse(R"({"token":"tok-1","expiresAt":"2027-01-01T00:00:00Z","accountId":"acc",
                                        "email":"用户@example.test","deviceId":"windows_ab"})"));

    // Sign-out: every member null; the file goes, and signing out again is no error.
    account::process_verification_cache().remember(**stored, std::chrono::steady_clock::now());
    nlohmann::json nulls = {{"token", nullptr}, {"expiresAt", nullptr}, {"accountId", nullptr}, {"email", nullptr},
                            {"deviceId", nullptr}};
    EXPECT_EQ(call("sync_commercial_session", nulls), nullptr);
    EXPECT_FALSE(fs::exists(session_path()));
    EXPECT_FALSE(account::cached_verification(**stored));
    EXPECT_EQ(call("sync_commercial_session", nlohmann::json::object()), nullptr);
    EXPECT_EQ(knowledge->runs, 1);  // no knowledge step without a token
    EXPECT_EQ(status()["loggedIn"], false);
    EXPECT_EQ(call("get_commercial_session"), nullptr);
}

TEST_F(AccountCommandsTest, HandOverKeepsVerificationFieldsAndClearsOmittedOnes) {
    account::CommercialSession s;
    s.token = "old";
    s.device_id = "dev";
    s.account_id = "acc-old";
    s.email = "old@example.test";
    s.last_account_status = "active";
    s.last_verified_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(account::save_commercial_session(s));
    EXPECT_EQ(call("sync_commercial_session", {{"token", "new"}, {"deviceId", "dev"}, {"email", "  "}}), nullptr);
    auto stored = account::load_commercial_session();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->account_id, std::nullopt);
    EXPECT_EQ((*stored)->email, std::nullopt);
    EXPECT_EQ((*stored)->last_account_status, "active");
    EXPECT_EQ((*stored)->last_verified_at, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(status(),
              nlohmann::json::parse(
                  R"({"loggedIn":true,"email":null,"deviceId":"dev","lastVerifiedAt":"2026-01-01T00:00:00+00:00"})"));
}

TEST_F(AccountCommandsTest, Refusals) {
    account::CommercialSession s;
    s.token = "kept";
    s.device_id = "dev";
    ASSERT_TRUE(account::save_commercial_session(s));
    const std::string before = testsupport::read_text(session_path());
    EXPECT_EQ(call("sync_commercial_session", {{"token", "tok"}, {"deviceId", " \u3000"}}),
              "rejected: 缺少本机设备 ID，请重新登录账号。");
    EXPECT_EQ(call("sync_commercial_session", {{"token", "tok"}}), "rejected: 缺少本机设备 ID，请重新登录账号。");
    EXPECT_EQ(call("sync_commercial_session", {{"token", 5}, {"deviceId", "d"}}),
              "rejected: invalid args `token` for command `sync_commercial_session`: invalid type: integer `5`, "
              "expected a string");
    EXPECT_EQ(call("sync_commercial_session", {{"token", "t"}, {"deviceId", {{"id", "d"}}}}),
              "rejected: invalid args `deviceId` for command `sync_commercial_session`: invalid type: map, expected "
              "a string");
    EXPECT_EQ(testsupport::read_text(session_path()), before);
    EXPECT_EQ(knowledge->runs, 0);
}

TEST_F(AccountCommandsTest, StatusOfAStoredSessionWithABlankDevice) {
    account::CommercialSession s;
    s.token = "tok";
    s.device_id = "   ";
    s.email = " spaced ";
    ASSERT_TRUE(account::save_commercial_session(s));
    EXPECT_EQ(status(),
              nlohmann::json::parse(R"({"loggedIn":true,"email":" spaced ","deviceId":null,"lastVerifiedAt":null})"));
}

TEST_F(AccountCommandsTest, DamagedSessionFileFailsTheStatusAndIsKeptAsideBySignIn) {
    fs::create_directories(session_path().parent_path());
    testsupport::write_text(session_path(), "{\"token\":");
    EXPECT_EQ(status(), "rejected: 解析账号文件失败：" + session_path().string());
    EXPECT_EQ(testsupport::read_text(session_path()), "{\"token\":");

    log::Capture capture;
    EXPECT_EQ(call("sync_commercial_session", {{"token", "tok"}, {"deviceId", "dev"}}), nullptr);
    EXPECT_EQ(status()["loggedIn"], true);
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(session_path().parent_path()))
        if (e.path().filename().string().starts_with("commercial_session.json.bad-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testsupport::read_text(aside[0]), "{\"token\":");
    EXPECT_TRUE(capture.contains("[commercial] unreadable session file moved to "));
}

TEST_F(AccountCommandsTest, KnowledgeFailureIsLoggedAndTheSignInStands) {
    knowledge->result = std::unexpected(std::string("账号服务没有返回业务资料。"));
    log::Capture capture;
    EXPECT_EQ(call("sync_commercial_session", {{"token", "tok"}, {"deviceId", "dev"}}), nullptr);
    EXPECT_EQ(knowledge->runs, 1);
    EXPECT_TRUE(capture.contains("[knowledge-sync] login pull/seed failed: 账号服务没有返回业务资料。"));
    EXPECT_EQ(status()["loggedIn"], true);
}

TEST_F(AccountCommandsTest, WithoutTheWorkspaceTheKnowledgeStepOnlyWarns) {
    CommandTable plain;
    add_account_commands(plain);
    log::Capture capture;
    EXPECT_EQ(dispatch(plain, "sync_commercial_session", {{"token", "tok"}, {"deviceId", "dev"}}),
              std::make_pair(true, std::string("null")));
    EXPECT_TRUE(capture.contains("[knowledge-sync] login pull/seed failed: "));
    EXPECT_EQ(status()["loggedIn"], true);
}

TEST_F(AccountCommandsTest, DeviceIdentifier) {
    auto answer = call("get_commercial_device_id");
    auto expected = account::commercial_device_id();
    if (expected) {
        EXPECT_EQ(answer, *expected);
        EXPECT_THAT(answer.get<std::string>(), ::testing::MatchesRegex("windows_[0-9a-f]{64}"));
        EXPECT_EQ(call("get_commercial_device_id"), answer);  // the same machine, the same identifier
    } else {
        EXPECT_EQ(answer, "rejected: 暂时读不到本机设备标识，请重启软件后再试。");
    }
}

}  // namespace
}  // namespace qm::commands::testing
