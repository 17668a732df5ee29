// The largest answer a page command gives, carried by the page bridge to a real WebSocket page session: the
// chat-message bridge's 200 newest messages of 29,999 Chinese characters each, about 18 MB in one answer frame,
// read from a real bridge file by the real reader; and what pages that ask for it and never read can make the
// program hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chat_bridge/wechat_bridge.hpp"
#include "commands/chat_bridge_commands.hpp"
#include "commands/dispatcher.hpp"
#include "logging/logger.hpp"
#include "framework/app_state.hpp"
#include "support/bridge_client.hpp"
#include "support/eventually.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using qm::testsupport::BridgeClient;
using qm::testsupport::page_call_frame;
using qm::testsupport::RawPage;

std::optional<json> ask(BridgeClient& page, const std::string& command, const json& args = json::object()) {
    return page.response_to(page.send_invoke(command, args), 120'000);
}

// A figure of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
}

// The real chat-message reader behind the bridge, with a quit command as the shell has.
class ChatBridgeApp : public ::testing::Test {
protected:
    void start(qm::framework::AppConfig config = qm::testsupport::test_app_config()) {
        std::ofstream(file) << "";
        qm::commands::add_chat_bridge_commands(table);
        table.urgent().add_sync("quit", [](qm::commands::Call& call) {
            call.app().exit(0);
            return qm::commands::reply_null();
        });
        app = std::make_unique<qm::testsupport::RunningApp>(config, [&](qm::framework::Builder& b) {
            b.manage(state);
            b.invoke_handler(table.invoke_handler());
        });
        url = app->handle().get_window("main")->url();
    }

    // Switches the reader on and writes 250 messages of 29,999 Chinese characters to its file; `page` takes their
    // events as they come, as the main page does.
    void fill(BridgeClient& page) {
        auto on = ask(page, "wechat_bridge_configure", {{"enabled", true}, {"jsonlPath", file.string()}});
        ASSERT_TRUE(on);
        ASSERT_EQ((*on)["ok"], true) << on->dump();
        for (int i = 0; i < 250; ++i) contents.push_back(qm::testsupport::chinese_text(i, 29'999));
        {
            std::ofstream out(file, std::ios::app);
            for (int i = 0; i < 250; ++i)
                out << json{{"id", "m" + std::to_string(i)}, {"conversationId", "c"}, {"content", contents[i]},
                            {"timestamp", i}}
                           .dump()
                    << "\n";
        }
        for (int messages = 0; messages < 250;) {
            auto frame = page.next_frame(120'000);
            ASSERT_TRUE(frame) << "the page was closed or got nothing after " << messages << " messages";
            if ((*frame)["event"] == "wechat-bridge:message") ++messages;
        }
    }

    qm::testsupport::PrivateProfile profile;
    const std::filesystem::path file = profile / "chat.jsonl";
    std::shared_ptr<qm::chat_bridge::WechatBridgeState> state = std::make_shared<qm::chat_bridge::WechatBridgeState>();
    qm::commands::CommandTable table;
    std::unique_ptr<qm::testsupport::RunningApp> app;
    std::string url;
    std::vector<std::string> contents;  // of the messages, oldest first
};

using LargestPageAnswer = ChatBridgeApp;
using PagesThatNeverRead = ChatBridgeApp;

TEST_F(LargestPageAnswer, TheTwoHundredNewestLongBridgeMessagesReachThePageWholeAndItStaysConnected) {
    qm::log::Capture log;
    start();
    auto page = BridgeClient::connect_page(url);
    ASSERT_TRUE(page);
    fill(*page);
    if (HasFatalFailure()) return;

    // Asked twice at once, so that one answer also waits behind the other.
    const uint64_t first = page->send_invoke("wechat_bridge_recent_messages");
    const uint64_t second = page->send_invoke("wechat_bridge_recent_messages");
    for (uint64_t id : {first, second}) {
        // Minutes, not seconds: in the checked build on a machine whose every core is busy, building and reading
        // two answers of 18 MB each took past two minutes.
        auto answer = page->response_to(id, 400'000);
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

// Four pages that each ask for forty of the largest answers in one write and never read: what the program holds for
// them, the answers being built among it, stays within the budget of all pages' answers, a fifth page is answered
// (its one answer beyond the budget), and the quit comes at once.
TEST_F(PagesThatNeverRead, HoldNoMoreThanTheAnswersBudgetAndAFifthPageIsAnswered) {
    auto config = qm::testsupport::test_app_config();
    // The pages stay: only the budgets bound them. Neither the reading floor nor the idle limit (the sleepers send
    // nothing after their burst) may close them while the fifth page waits its turn, minutes on a busy machine.
    config.bridge_limits.stall_timeout = std::chrono::seconds(3600);
    config.bridge_limits.idle_timeout = std::chrono::seconds(3600);
    start(config);
    {
        auto reader = BridgeClient::connect_page(url);
        ASSERT_TRUE(reader);
        fill(*reader);
        if (HasFatalFailure()) return;
    }

    // From here the peak of the process is what the program holds for the pages.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_mib("VmRSS");
    const std::string origin = app->handle().bridge_origin();
    const auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    std::vector<std::unique_ptr<RawPage>> sleepers;
    std::string burst;
    for (uint64_t id = 1; id <= 40; ++id) burst += page_call_frame(id, "wechat_bridge_recent_messages");
    for (int p = 0; p < 4; ++p) {
        sleepers.push_back(std::make_unique<RawPage>(port, qm::testsupport::token_of(url), 16 * 1024));
        ASSERT_TRUE(sleepers.back()->upgraded());
        sleepers.back()->send(burst);
    }
    // The calls past the thirty-two that may wait are refused at once, before any answer is built: once every page
    // has its eight refusals (a few hundred bytes taken), all 160 calls have been read and handed over.
    const auto refusals = [](const RawPage& page) {
        return std::count_if(page.messages.begin(), page.messages.end(), [](const std::string& message) {
            return message.find("\"ok\":false") != std::string::npos;
        });
    };
    for (auto& sleeper : sleepers)
        while (refusals(*sleeper) < 8) ASSERT_TRUE(sleeper->take(256)) << "a page's refusals did not come";
    // The fifth page asks for the same answer, and gets it whole, once its turn on the compute lane comes.
    auto fifth = BridgeClient::connect_page(url);
    ASSERT_TRUE(fifth);
    // Its turn comes after the answers already under way are built: on a machine whose every core is busy that
    // takes minutes in the checked build, so the bound is generous.
    auto answer = fifth->response_to(fifth->send_invoke("wechat_bridge_recent_messages", json::object()), 400'000);
    ASSERT_TRUE(answer) << "the fifth page got no answer";
    ASSERT_EQ((*answer)["ok"], true);
    EXPECT_EQ((*answer)["result"].size(), 200u);
    const double answer_mib = static_cast<double>((*answer)["result"].dump().size()) / (1024.0 * 1024.0);
    answer.reset();
    auto status = ask(*fifth, "wechat_bridge_get_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["ok"], true);

    // What the gate held for the pages at most: each answer counts from the moment its call starts, as the largest
    // its command gave, so the pages that never read stay within 256 MB for all pages' answers, and the one answer a
    // page with none under way is always let in adds one more: the fifth page's.
    const auto held = app->handle().state()->page_call_gate->figures();
    const double answer_bytes = answer_mib * 1024 * 1024;
    EXPECT_LE(static_cast<double>(held.peak_held_bytes), 256.0 * 1024 * 1024 + answer_bytes)
        << "the gate held " << static_cast<double>(held.peak_held_bytes) / answer_bytes << " answers at most";
    EXPECT_GT(held.held_back_calls, 0u);
    // The process itself: that; the compute lane's four threads building answers counted within it, each holding
    // up to three copies of one while it does (the messages, their list, its text); the bridge's thread framing one;
    // the fifth page's own copies in this process (its frame, its parsed list, its text); and a margin for the
    // allocator and the sanitizers. The checked build grew by 443 to 551 MiB here, and by 575 to 631 MiB when the
    // answers being built were counted nowhere.
    const double grown = status_mib("VmHWM") - before;
    EXPECT_LT(grown, 256 + answer_mib * (1 + 4 * 3 + 1 + 3) + 80)
        << "the program grew by " << grown << " MiB for pages that never read";

    auto quit = ask(*fifth, "quit");
    ASSERT_TRUE(quit);
    EXPECT_EQ((*quit)["ok"], true);
    EXPECT_TRUE(qm::testsupport::eventually([&] { return app->ended(); }, std::chrono::seconds(10)))
        << "the program took long to end behind the pages' calls";
    auto code = app->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
}

}  // namespace
