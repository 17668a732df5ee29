// The page bridge, spoken to by a real HTTP/WebSocket client on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bridge_client.hpp"
#include "commands/dispatcher.hpp"
#include "framework/plugins.hpp"
#include "support/running_app.hpp"

using namespace qm::framework;
using namespace qm::commands;
using qm::testsupport::BridgeClient;
using qm::testsupport::http_get;
using qm::testsupport::http_request;
using qm::testsupport::RunningApp;
using qm::testsupport::test_app_config;
using qm::testsupport::token_of;
using qm::testsupport::UpgradeRefusal;
using ::testing::HasSubstr;

namespace {

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        table.add_sync("whoami", [](Call& call) {
            return reply_json(nlohmann::json{{"label", call.window_label()}, {"args", call.args()}});
        });
        table.add_sync("ping_me", [](Call& call) -> Reply {
            auto text = call.arg<std::string>("text");
            if (!text) return reject(text.error());
            auto sent = call.app().emit_to(call.window_label(), "test:pong", nlohmann::json{{"text", *text}});
            if (!sent) return reject(sent.error().message());
            return reply_null();
        });
        table.add_sync("fails", [](Call&) { return reject("胶囊窗口不存在"); });
        opener = std::make_shared<RecordingOpener>();
        app = std::make_unique<RunningApp>(test_app_config(), [this](Builder& b) {
            b.plugin(std::make_unique<OpenerPlugin>(opener));
            b.invoke_handler(table.invoke_handler());
        });
        origin = app->handle().bridge_origin();
        ASSERT_THAT(origin, ::testing::StartsWith("http://127.0.0.1:"));
        port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
        main_token = token_of(app->handle().get_window("main")->url());
        capsule_token = token_of(app->handle().get_window("capsule")->url());
        ASSERT_EQ(main_token.size(), 48u);
        ASSERT_NE(main_token, capsule_token);
    }

    CommandTable table;
    std::shared_ptr<RecordingOpener> opener;
    std::unique_ptr<RunningApp> app;
    std::string origin;
    uint16_t port = 0;
    std::string main_token, capsule_token;
};

TEST_F(BridgeTest, CommandCallAnswersAndTheLabelComesFromTheToken) {
    auto client = BridgeClient::connect(port, capsule_token);
    ASSERT_TRUE(client);
    auto r = client->call("whoami", {{"label", "main"}, {"windowLabel", "main"}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ok"], true);
    EXPECT_EQ((*r)["result"]["label"], "capsule");
    EXPECT_EQ((*r)["result"]["args"]["label"], "main");

    auto failed = client->call("fails");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["ok"], false);
    EXPECT_EQ((*failed)["error"], "胶囊窗口不存在");

    auto unknown = client->call("qa_toggle_recording");
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["ok"], false);
    EXPECT_EQ((*unknown)["error"], "Command qa_toggle_recording not found");

    auto bad_args = client->call("ping_me", {{"text", 42}});
    ASSERT_TRUE(bad_args);
    EXPECT_EQ((*bad_args)["error"],
              "invalid args `text` for command `ping_me`: invalid type: integer `42`, expected a string");
}

TEST_F(BridgeTest, EventsReachOnlyTheTargetWindowsPages) {
    auto main = BridgeClient::connect(port, main_token);
    auto capsule = BridgeClient::connect(port, capsule_token);
    ASSERT_TRUE(main && capsule);
    ASSERT_TRUE(app->handle().emit_text("prefs:changed", R"({"z":1,"a":2})"));
    for (auto* c : {main.get(), capsule.get()}) {
        auto f = c->next_frame();
        ASSERT_TRUE(f);
        EXPECT_EQ((*f)["event"], "prefs:changed");
        EXPECT_EQ((*f)["payload"], nlohmann::json::parse(R"({"z":1,"a":2})"));
    }

    auto r = capsule->call("ping_me", {{"text", "你好"}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ok"], true);
    auto event = capsule->next_frame();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, nlohmann::json::parse(R"({"type":"event","event":"test:pong","payload":{"text":"你好"}})"));
    // Not for the main window: a marker sent to it afterwards is the next thing it gets.
    ASSERT_TRUE(app->handle().emit_text_to("main", "test:marker", "1"));
    auto next = main->next_frame();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, nlohmann::json::parse(R"({"type":"event","event":"test:marker","payload":1})"));
}

TEST_F(BridgeTest, UpgradesWithoutAValidTokenOrFromAForeignSiteAreRefused) {
    std::string own = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        std::string token;
        std::optional<std::string> host;
        std::optional<std::string> origin;
    };
    std::vector<Case> cases = {
        {"no token", "", std::nullopt, std::nullopt},
        {"wrong token", std::string(48, 'a'), std::nullopt, std::nullopt},
        {"truncated token", main_token.substr(0, 47), std::nullopt, std::nullopt},
        {"foreign origin", main_token, std::nullopt, std::string("http://evil.example")},
        {"origin of another port", main_token, std::nullopt, "http://127.0.0.1:" + std::to_string(port + 1)},
        {"no origin", main_token, std::nullopt, std::string("")},
        {"foreign host", main_token, std::string("evil.example:" + std::to_string(port)), std::nullopt},
        {"localhost host", main_token, "localhost:" + std::to_string(port), std::nullopt},
    };
    for (const auto& k : cases) {
        UpgradeRefusal refusal;
        auto client = BridgeClient::connect(port, k.token, k.host, k.origin, &refusal);
        EXPECT_FALSE(client) << k.what;
        EXPECT_EQ(refusal.status, 403) << k.what;
    }
    // The right token, host and origin still work afterwards.
    EXPECT_TRUE(BridgeClient::connect(port, main_token));
}

TEST_F(BridgeTest, TokenOfADestroyedWindowNoLongerOpensASession) {
    auto open = BridgeClient::connect(port, capsule_token);
    ASSERT_TRUE(open);
    auto capsule = app->handle().get_window("capsule");
    ASSERT_TRUE(capsule->destroy());
    EXPECT_TRUE(open->closed_by_server());
    UpgradeRefusal refusal;
    EXPECT_FALSE(BridgeClient::connect(port, capsule_token, std::nullopt, std::nullopt, &refusal));
    EXPECT_EQ(refusal.status, 403);
}

TEST_F(BridgeTest, OversizedMessageClosesTheSession) {
    auto client = BridgeClient::connect(port, main_token);
    ASSERT_TRUE(client);
    std::string huge = R"({"type":"invoke","id":1,"cmd":"whoami","args":{"x":")" + std::string(1100 * 1024, 'x') + "\"}}";
    client->send_text(huge);
    EXPECT_TRUE(client->closed_by_server());
}

TEST_F(BridgeTest, MalformedFramesCloseTheSessionAndNonObjectArgsAreRefused) {
    for (const char* unanswerable : {"not json", R"({"type":"invoke","cmd":"whoami"})"}) {  // no id to answer
        auto c = BridgeClient::connect(port, main_token);
        ASSERT_TRUE(c);
        c->send_text(unanswerable);
        EXPECT_TRUE(c->closed_by_server()) << unanswerable;
    }
    auto client = BridgeClient::connect(port, main_token);
    ASSERT_TRUE(client);
    client->send_text(R"({"type":"invoke","id":7,"cmd":"whoami","args":[1,2]})");
    auto r = client->response_to(7);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ok"], false);
    EXPECT_THAT((*r)["error"].get<std::string>(), HasSubstr("must be a JSON object"));
    auto ok = client->call("whoami");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["ok"], true);
}

TEST_F(BridgeTest, FrameworkCallsFollowTheWindowPermissions) {
    WindowConfig lark;
    lark.label = "lark-computer";
    auto window = app->handle().create_window(lark);
    ASSERT_TRUE(window);
    auto main = BridgeClient::connect(port, main_token);
    auto other = BridgeClient::connect(port, token_of(window->url()));
    ASSERT_TRUE(main && other);

    auto opened = main->call("plugin:opener|open_url", {{"url", "https://example.test/help"}});
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["ok"], true);
    EXPECT_THAT(opener->opened(), ::testing::ElementsAre("https://example.test/help"));
    auto version = main->call("plugin:app|version");
    EXPECT_EQ((*version)["result"], "1.0.54");
    auto shown = main->call("plugin:window|show");
    EXPECT_EQ((*shown)["ok"], true);
    EXPECT_TRUE(app->handle().get_window("main")->is_visible().value());

    // The coding-agent window may call the application's commands, but no framework facility.
    auto refused = other->call("plugin:opener|open_url", {{"url", "https://example.test"}});
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["error"], "plugin:opener|open_url not allowed on window lark-computer");
    auto own = other->call("whoami");
    EXPECT_EQ((*own)["result"]["label"], "lark-computer");
    auto nonsense = main->call("plugin:nothing|here");
    EXPECT_EQ((*nonsense)["error"], "Command plugin:nothing|here not found");
}

TEST_F(BridgeTest, PagesOpenOnlyHttpsAddresses) {
    auto main = BridgeClient::connect(port, main_token);
    ASSERT_TRUE(main);
    for (std::string url : {"file:///etc/passwd", "http://example.test/download", "/home/user/secret.txt",
                            "javascript:alert(1)", "https://", "https:///path", "https://exa mple.test",
                            "--help", "https://example.test/\n--new-window", "HTTPS:/example.test"}) {
        auto refused = main->call("plugin:opener|open_url", {{"url", url}});
        ASSERT_TRUE(refused) << url;
        EXPECT_EQ((*refused)["ok"], false) << url;
        EXPECT_EQ((*refused)["error"], "只能打开以 https:// 开头的网址。") << url;
    }
    auto path = main->call("plugin:opener|open_path", {{"path", "/etc"}});
    EXPECT_EQ((*path)["ok"], false);
    auto fine = main->call("plugin:opener|open_url", {{"url", "HTTPS://example.test/download?v=1.0.55"}});
    EXPECT_EQ((*fine)["ok"], true);
    EXPECT_THAT(opener->opened(), ::testing::ElementsAre("HTTPS://example.test/download?v=1.0.55"));
}

TEST_F(BridgeTest, PagesAreServedWithThePolicyAndOddRequestsRefused) {
    auto index = http_get(port, "/index.html?window=capsule");
    EXPECT_EQ(index.status, 200);
    EXPECT_THAT(index.header("Content-Type"), HasSubstr("text/html"));
    auto csp = index.header("Content-Security-Policy");
    EXPECT_THAT(csp, HasSubstr("script-src 'self'"));
    EXPECT_THAT(csp, HasSubstr("frame-ancestors 'none'"));
    EXPECT_THAT(csp, HasSubstr("ws://127.0.0.1:" + std::to_string(port)));
    EXPECT_THAT(csp, HasSubstr("https://accounts.example.test"));
    EXPECT_EQ(index.header("X-Content-Type-Options"), "nosniff");

    auto module = http_get(port, "/bridge/qm-bridge.js");
    EXPECT_EQ(module.status, 200);
    EXPECT_THAT(module.header("Content-Type"), HasSubstr("text/javascript"));
    EXPECT_THAT(module.body, HasSubstr("export async function invoke"));

    auto fallback = http_get(port, "/settings/anything");
    EXPECT_EQ(fallback.status, 200);
    EXPECT_EQ(fallback.body, index.body);

    EXPECT_EQ(http_get(port, "/../etc/passwd").status, 400);
    EXPECT_EQ(http_get(port, "/%2e%2e/x\\y").status, 400);
    EXPECT_EQ(http_request(port, "POST", "/index.html", "x=1").status, 405);
    EXPECT_EQ(http_request(port, "POST", "/index.html", std::string(64 * 1024, 'x')).status, 413);
    EXPECT_EQ(http_get(port, "/index.html", "evil.example").status, 403);
    EXPECT_EQ(http_get(port, "/index.html", std::nullopt, "http://evil.example").status, 403);
}

TEST_F(BridgeTest, CommandsOfManyPagesAllGetTheirAnswers) {
    std::vector<std::unique_ptr<BridgeClient>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(BridgeClient::connect(port, i % 2 ? main_token : capsule_token));
    std::vector<uint64_t> ids;
    for (auto& c : clients) {
        ASSERT_TRUE(c);
        ids.push_back(c->send_invoke("whoami"));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        auto r = clients[i]->response_to(ids[i]);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["result"]["label"], i % 2 ? "main" : "capsule");
    }
}

}  // namespace
