// The largest page answer through the whole path: the chat-message reader takes 250 lines of 29,999 Chinese
// characters each from a real file, and a page session asks for the recent messages (the 200 newest, about 18 MB
// in one answer frame). Measured from sending the call to holding the whole answer, parsed, at the page
// (goal: under 2 s); the page session must stay open throughout. Prints the median and the worst of the rounds.
//
//   bridge_answer_bench [rounds (10)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "chat_bridge/wechat_bridge.hpp"
#include "commands/chat_bridge_commands.hpp"
#include "commands/dispatcher.hpp"
#include "support/bridge_client.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using nlohmann::json;

int fail(const char* what) {
    std::fprintf(stderr, "bridge_answer_bench: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    qm::testsupport::PrivateProfile profile;
    const auto file = profile / "chat.jsonl";
    std::ofstream(file) << "";
    auto state = std::make_shared<qm::chat_bridge::WechatBridgeState>();
    qm::commands::CommandTable table;
    qm::commands::add_chat_bridge_commands(table);
    qm::testsupport::RunningApp app(qm::testsupport::test_app_config(), [&](qm::framework::Builder& b) {
        b.manage(state);
        b.invoke_handler(table.invoke_handler());
    });
    auto page = qm::testsupport::BridgeClient::connect_page(app.handle().get_window("main")->url());
    if (!page) return fail("the page could not connect");
    auto on = page->response_to(
        page->send_invoke("wechat_bridge_configure", {{"enabled", true}, {"jsonlPath", file.string()}}));
    if (!on || (*on)["ok"] != true) return fail("the chat-message bridge could not be switched on");

    std::size_t file_bytes = 0;
    {
        std::ofstream out(file, std::ios::app);
        for (int i = 0; i < 250; ++i) {
            std::string line = json{{"id", "m" + std::to_string(i)}, {"conversationId", "c"},
                                    {"content", qm::testsupport::chinese_text(i, 29'999)}, {"timestamp", i}}
                                   .dump();
            file_bytes += line.size() + 1;
            out << line << "\n";
        }
    }
    auto began = Clock::now();
    int messages = 0;
    while (messages < 250) {
        auto frame = page->next_frame(60'000);
        if (!frame) return fail("the page was closed while the messages came in");
        if ((*frame)["event"] == "wechat-bridge:message") ++messages;
    }
    const double ingest_ms = Ms(Clock::now() - began).count();

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("largest page answer: 250 bridge lines of 29,999 Chinese characters (%.1f MB file), read and "
                "delivered as events in %.0f ms\n",
                static_cast<double>(file_bytes) / 1e6, ingest_ms);
    std::vector<double> took;
    std::size_t answer_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        auto asked = Clock::now();
        auto answer = page->response_to(page->send_invoke("wechat_bridge_recent_messages"), 60'000);
        const double ms = Ms(Clock::now() - asked).count();
        if (!answer) return fail("no answer: the page lost its session");
        const json& list = (*answer)["result"];
        if (list.size() != 200 || list[0]["id"] != "m249" || list[199]["id"] != "m50")
            return fail("the answer is not the 200 newest, newest first");
        if (r == 0) answer_bytes = list.dump().size();
        took.push_back(ms);
    }
    auto still = page->response_to(page->send_invoke("wechat_bridge_get_status"));
    if (!still) return fail("the page lost its session after the answers");
    std::sort(took.begin(), took.end());
    const double median = took[took.size() / 2], worst = took.back();
    std::printf("wechat_bridge_recent_messages (200 messages, %.1f MB answer), call to parsed answer at the page, "
                "%d rounds: median %.0f ms, worst %.0f ms (goal: under 2000 ms: %s); the page stayed connected\n",
                static_cast<double>(answer_bytes) / 1e6, rounds, median, worst, worst < 2000 ? "met" : "MISSED");
    (void)page->response_to(page->send_invoke("wechat_bridge_configure", {{"enabled", false}, {"jsonlPath", ""}}));
    app.handle().exit(0);
    (void)app.wait();
    return 0;
}
