// The largest answer a page command gives, carried by the page bridge to a real WebSocket page session: the
// chat-message bridge's 200 newest messages of 29,999 Chinese characters each, about 18 MB in one answer frame,
// read from a real bridge file by the real reader.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "chat_bridge/wechat_bridge.hpp"
#include "commands/chat_bridge_commands.hpp"
#include "commands/dispatcher.hpp"
#include "logging/logger.hpp"
#include "support/bridge_client.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using qm::testsupport::BridgeClient;

std::optional<json> ask(BridgeClient& page, const std::string& command, const json& args = json::object()) {
    return page.response_to(page.send_invoke(command, args), 120'000);
}

TEST(LargestPageAnswer, TheTwoHundredNewestLongBridgeMessagesReachThePageWholeAndItStaysConnected) {
    qm::testsupport::PrivateProfile profile;
    const auto file = profile / "chat.jsonl";
    std::ofstream(file) << "";
    auto state = std::make_shared<qm::chat_bridge::WechatBridgeState>();
    qm::commands::CommandTable table;
    qm::commands::add_chat_bridge_commands(table);
    qm::log::Capture log;
    qm::testsupport::RunningApp app(qm::testsupport::test_app_config(), [&](qm::framework::Builder& b) {
        b.manage(state);
        b.invoke_handler(table.invoke_handler());
    });
    auto page = BridgeClient::connect_page(app.handle().get_window("main")->url());
    ASSERT_TRUE(page);

    auto on = ask(*page, "wechat_bridge_configure", {{"enabled", true}, {"jsonlPath", file.string()}});
    ASSERT_TRUE(on);
    ASSERT_EQ((*on)["ok"], true) << on->dump();
    std::vector<std::string> contents;
    for (int i = 0; i < 250; ++i) contents.push_back(qm::testsupport::chinese_text(i, 29'999));
    {
        std::ofstream out(file, std::ios::app);
        for (int i = 0; i < 250; ++i)
            out << json{{"id", "m" + std::to_string(i)}, {"conversationId", "c"}, {"content", contents[i]},
                        {"timestamp", i}}
                       .dump()
                << "\n";
    }
    // The page takes the message events as they come, as the main page does.
    int messages = 0;
    while (messages < 250) {
        auto frame = page->next_frame(120'000);
        ASSERT_TRUE(frame) << "the page was closed or got nothing after " << messages << " messages";
        if ((*frame)["event"] == "wechat-bridge:message") ++messages;
    }

    // Asked twice at once, so that one answer also waits behind the other.
    const uint64_t first = page->send_invoke("wechat_bridge_recent_messages");
    const uint64_t second = page->send_invoke("wechat_bridge_recent_messages");
    for (uint64_t id : {first, second}) {
        auto answer = page->response_to(id, 120'000);
        ASSERT_TRUE(answer) << "no answer to call " << id;
        ASSERT_EQ((*answer)["ok"], true);
        const json& list = (*answer)["result"];
        ASSERT_EQ(list.size(), 200u);
        for (int k = 0; k < 200; ++k) {
            const int i = 249 - k;  // newest first
            ASSERT_EQ(list[k]["id"], "m" + std::to_string(i)) << k;
            EXPECT_EQ(list[k]["timestamp"], i);
            EXPECT_TRUE(list[k]["content"] == contents[i]) << "message " << i << " is not whole";
        }
    }

    auto status = ask(*page, "wechat_bridge_get_status");
    ASSERT_TRUE(status) << "the page lost its connection";
    EXPECT_EQ((*status)["result"]["receivedCount"], 250);
    EXPECT_FALSE(log.contains("fell behind"));

    auto off = ask(*page, "wechat_bridge_configure", {{"enabled", false}, {"jsonlPath", ""}});
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["ok"], true);
}

}  // namespace
