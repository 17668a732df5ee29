// The chat-message bridge through its page commands: the choice of file checked, saved and followed, the stored
// configuration loaded at start-up, and the companion customer library's status.
#include "commands/commands_fixture.hpp"

#include <unistd.h>

#include <fstream>

#include "chat_bridge/wechat_bridge.hpp"
#include "commands/chat_bridge_commands.hpp"

namespace qm::commands::testing {
namespace {

using nlohmann::json;
using testsupport::eventually;

class ChatBridgeCommandsTest : public CommandsTest {
protected:
    std::shared_ptr<chat_bridge::WechatBridgeState> bridge = std::make_shared<chat_bridge::WechatBridgeState>();
    std::filesystem::path config_file;
    void SetUp() override {
        CommandsTest::SetUp();
        start(services());
        add_chat_bridge_commands(table);
        app->app.manage(bridge);
        holders = bridge.use_count();
        app->app.listen("wechat-bridge:status", [this](const std::string&, const std::string& payload) {
            std::lock_guard lock(events_mutex);
            events.emplace_back("wechat-bridge:status", payload);
        });
        app->app.listen("wechat-bridge:message", [this](const std::string&, const std::string& payload) {
            std::lock_guard lock(events_mutex);
            events.emplace_back("wechat-bridge:message", payload);
        });
        config_file = dir.path() / "roaming" / app->app.identifier() / "wechat-replica-bridge.json";
    }
    void TearDown() override {
        // Lets the readers end: each sees the new generation at its next poll and lets go of the state it holds.
        bridge->stop_readers();
        EXPECT_TRUE(eventually([&] { return bridge.use_count() <= holders; }, 30s)) << "a reader still runs";
        CommandsTest::TearDown();
    }
    // The holders of the state without a reader: this fixture and the application.
    long holders = 0;
    std::string config_text() {
        std::ifstream in(config_file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(ChatBridgeCommandsTest, ConfigureChecksTheFileSavesAtomicallyAndFollowsIt) {
    const auto folder = dir.path() / "bridge";
    std::filesystem::create_directories(folder / "dir.jsonl");
    std::ofstream(folder / "chat.jsonl.bak") << "";
    std::ofstream(folder / "Chat.JSONL") << "{\"conversationId\":\"c\",\"content\":\"old\"}\n";
    struct Case {
        bool enabled;
        std::string path;
        std::string error;
    } refusals[] = {
        {true, "   ", "请选择 replica 兼容 JSONL 文件"},
        {true, "relative/chat.jsonl", "桥接文件必须使用绝对路径"},
        {true, (folder / "missing.jsonl").string(), "所选桥接文件不存在或不是普通文件"},
        {true, (folder / "dir.jsonl").string(), "所选桥接文件不存在或不是普通文件"},
        {true, (folder / "chat.jsonl.bak").string(), "桥接文件必须是 .jsonl 或 .ndjson"},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(call("wechat_bridge_configure", {{"enabled", r.enabled}, {"jsonlPath", r.path}}), rejected(r.error))
            << r.path;
    EXPECT_FALSE(std::filesystem::exists(config_file));
    auto missing = call("wechat_bridge_configure", {{"enabled", true}});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.text.find("jsonlPath"), std::string::npos);

    // Off with a relative path: stored as given, trimmed.
    EXPECT_EQ(call("wechat_bridge_configure", {{"enabled", false}, {"jsonlPath", " later.jsonl "}}),
              ok(R"({"config":{"enabled":false,"jsonlPath":"later.jsonl"},"running":false,"receivedCount":0,)"
                 R"("lastMessageAt":null,"lastError":null,"skippedLineCount":0})"));
    EXPECT_EQ(config_text(), "{\n  \"enabled\": false,\n  \"jsonlPath\": \"later.jsonl\"\n}");

    // On, through a link, with spaces and a capital extension: the canonical path, the reader from the file's end.
    std::filesystem::create_symlink(folder / "Chat.JSONL", folder / "link.jsonl");
    const std::string canonical = std::filesystem::canonical(folder / "Chat.JSONL").string();
    auto on = call("wechat_bridge_configure",
                   {{"enabled", true}, {"jsonlPath", "  " + (folder / "link.jsonl").string() + " "}});
    ASSERT_TRUE(on.ok) << on.text;
    EXPECT_EQ(json::parse(on.text)["config"]["jsonlPath"], canonical);
    EXPECT_EQ(json::parse(on.text)["running"], true);
    EXPECT_EQ(json::parse(config_text())["jsonlPath"], canonical);
    EXPECT_FALSE(std::filesystem::exists(config_file.string() + ".tmp"));

    {
        std::ofstream out(folder / "Chat.JSONL", std::ios::app);
        out << R"({"id":"m1","conversationId":"c","content":"新消息","timestamp":7})" << "\n";
    }
    ASSERT_TRUE(eventually([&] { return count("wechat-bridge:message") == 1; }, 5s));
    EXPECT_EQ(call("wechat_bridge_recent_messages", json::object()),
              ok(R"([{"id":"m1","conversationId":"c","conversationName":null,"senderId":null,"senderName":null,)"
                 R"("content":"新消息","timestamp":7,"kind":"text","isSelf":false}])"));
    auto status = call("wechat_bridge_get_status", json::object());
    EXPECT_EQ(json::parse(status.text)["receivedCount"], 1);
    EXPECT_EQ(json::parse(status.text)["lastMessageAt"], 7);

    // A configuration that cannot be saved leaves everything as it was.
    std::filesystem::permissions(config_file.parent_path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::geteuid() != 0) {
        auto refused = call("wechat_bridge_configure", {{"enabled", false}, {"jsonlPath", ""}});
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(refused.text.starts_with("写入桥接配置失败：")) << refused.text;
        EXPECT_EQ(json::parse(config_text())["jsonlPath"], canonical);
    }
    std::filesystem::permissions(config_file.parent_path(), std::filesystem::perms::owner_all);

    // Switching off (the logs page sends null for no path) keeps the counters and the recent messages.
    auto off = call("wechat_bridge_configure", {{"enabled", false}, {"jsonlPath", nullptr}});
    ASSERT_TRUE(off.ok) << off.text;
    EXPECT_EQ(json::parse(off.text)["receivedCount"], 1);
    EXPECT_EQ(json::parse(off.text)["config"]["jsonlPath"], "");
    EXPECT_EQ(json::parse(call("wechat_bridge_recent_messages", json::object()).text).size(), 1u);
}

TEST_F(ChatBridgeCommandsTest, StartUpLoadsTheStoredConfiguration) {
    const auto file = dir.path() / "follow.ndjson";
    std::ofstream(file) << "";
    std::filesystem::create_directories(config_file.parent_path());
    std::ofstream(config_file) << json{{"enabled", true}, {"jsonlPath", file.string()}}.dump();
    chat_bridge::load_wechat_bridge_config(bridge, app->app);
    EXPECT_EQ(json::parse(call("wechat_bridge_get_status", json::object()).text)["running"], true);
    std::ofstream(file, std::ios::app) << R"({"conversationId":"c","content":"hi","timestamp":"1700000000"})" << "\n";
    ASSERT_TRUE(eventually([&] { return count("wechat-bridge:message") == 1; }, 5s))
        << call("wechat_bridge_get_status", json::object()).text << " events " << seen().size();

    // Only `enabled`: a format error, logged; the bridge stays off.
    std::ofstream(config_file, std::ios::trunc) << R"({"enabled":true})";
    log::Capture capture;
    auto fresh = std::make_shared<chat_bridge::WechatBridgeState>();
    chat_bridge::load_wechat_bridge_config(fresh, app->app);
    EXPECT_FALSE(fresh->status().running);
    EXPECT_TRUE(capture.contains("[wechat-bridge] load config failed: 桥接配置格式错误："));
    // Enabled with a blank path: nothing starts.
    std::ofstream(config_file, std::ios::trunc) << R"({"enabled":true,"jsonlPath":"  "})";
    chat_bridge::load_wechat_bridge_config(fresh, app->app);
    auto status = fresh->status();
    EXPECT_TRUE(status.config.enabled);
    EXPECT_FALSE(status.running);
}

TEST_F(ChatBridgeCommandsTest, CompanionLibraryStatus) {
    auto none = call("get_luchuan_context_status", json::object());
    EXPECT_EQ(json::parse(none.text)["connected"], false);
    const auto folder = dir.path() / "local" / "Luchuan" / "bridge";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "snapshot.json") << json{
        {"schema", "luchuan.bridge.v1"},
        {"generatedAt", 42},
        {"tenantId", "t"},
        {"customers", json::array()}}.dump();
    auto some = call("get_luchuan_context_status", json::object());
    EXPECT_EQ(json::parse(some.text)["message"], "已保存 0 位鹭川客户；每 10 秒检查更新，截图时由大模型自动识别客户");
    EXPECT_EQ(json::parse(some.text)["generatedAt"], 42);
}

}  // namespace
}  // namespace qm::commands::testing
