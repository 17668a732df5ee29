// The reply hotkey as a user works with it, on a private X display: quillmate runs with its default settings and
// a signed-in account whose service is a fake on 127.0.0.1; a test X client plays the chat window (it holds the
// focus and, for copied chat, owns the CLIPBOARD with the chat text). xdotool holds the default reply chord
// (Ctrl+Shift+Y) as a person does; the test reads what the service was asked, what the chat window received, the
// capsule states the main page was told about and the program's log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/session_store.hpp"
#include "image/image.hpp"
#include "support/answer_gate.hpp"
#include "support/bridge_client.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/quillmate_desktop.hpp"
#include "support/quillmate_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_x_client.hpp"
#include "support/xvfb_display.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::eventually;
using testsupport::tool_present;
using testsupport::xdotool;

const std::string kCopiedChat = "客户：请问水光针多少钱？这周有活动吗？";
const std::string kDraft = "您好，水光针本周有活动，欢迎到店了解。";

// The reply chord held for 0.3 s, as a person presses it.
void press_reply_chord() {
    xdotool("keydown ctrl+shift+y");
    std::this_thread::sleep_for(300ms);
    xdotool("keyup ctrl+shift+y");
}

// The account service: an active account, the draft for "/v1/ai/task", the identified customer for
// "/v1/ai/vision". Its answers may be held until the test lets them go.
class AccountService {
public:
    std::vector<testsupport::RecordedRequest> requests() const { return server_.requests(); }
    std::size_t count(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : requests()) n += r.target() == path;
        return n;
    }
    std::string base() const { return server_.base(); }
    void stall() { gate_.stall(); }
    void release() { gate_.release(); }
    ~AccountService() { release(); }

private:
    testsupport::CannedResponse answer(const testsupport::RecordedRequest& r) {
        const std::string path = r.target();
        if (path.starts_with("/v1/client/bootstrap"))
            return {200, R"({"account":{"status":"active","id":"acc-7","email":"u@example.test"}})"};
        if (path == "/v1/ai/task" || path == "/v1/ai/vision") gate_.wait();
        if (path == "/v1/ai/task")
            return {200, json{{"response",
                               {{"draftText", " " + kDraft + " "},
                                {"references", json::array({{{"title", "价目表"}}})},
                                {"customerProfileMatched", false}}}}
                             .dump()};
        if (path == "/v1/ai/vision")
            return {200, json{{"response",
                               {{"draftText", R"({"matchedCustomerId":"k1","matchedDisplayName":"张姐","confidence":0.93,)"
                                              R"("ambiguous":false,"currentConversation":"张姐：水光针多少钱？"})"}}}}
                             .dump()};
        return {200, "{}"};
    }

    testsupport::AnswerGate gate_;
    testsupport::FakeHttpServer server_{[this](const testsupport::RecordedRequest& r) { return answer(r); }};
};

class ReplyHotkeyEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"xdotool", "xclip"})
            ASSERT_TRUE(tool_present(tool)) << tool << " is not installed (scripts/install-deps.sh installs it)";
        display.emplace();
        if (!display->ok()) GTEST_SKIP() << "Xvfb could not be started";
        for (const char* sub : {"roaming/Quillmate", "local", "config", "run", "home", "tmp"})
            fs::create_directories(dir / sub);
        fs::permissions(dir / "run", fs::perms::owner_all);
    }

    void TearDown() override {
        service.release();
        if (HasFailure() && fs::exists(log_path()))
            std::cerr << "---- quillmate.log ----\n" << testsupport::read_text(log_path()) << "---- end ----\n";
        page.reset();
        quillmate.reset();
    }

    fs::path log_path() const { return dir / "local" / "Quillmate" / "Logs" / "quillmate.log"; }

    // The program with its first-run settings (no settings file) and a signed-in account.
    void start_quillmate() {
        {
            testsupport::ScopedEnv appdata("APPDATA", (dir / "roaming").string());
            account::CommercialSession session;
            session.token = "tok-e2e";
            session.device_id = "dev-e2e";
            session.account_id = "acc-7";
            ASSERT_TRUE(account::save_commercial_session(session).has_value());
        }
        testsupport::start_quillmate_with_page(testsupport::quillmate_display_env(dir.path(), display->name(), service.base()),
                                               quillmate, page);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(testsupport::wait_for_log(log_path(), "[coord] action hotkey ClipboardReply listener installed", 20s));
    }

    struct CapsuleStep {
        std::string state;
        std::string message;
    };
    // The capsule steps told to the main page until one in `last` arrives (or 15 s pass).
    std::vector<CapsuleStep> capsule_until(const std::vector<std::string>& last) {
        std::vector<CapsuleStep> steps;
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto frame = page->next_frame(static_cast<int>(std::max<long>(left.count(), 1)));
            if (!frame) break;
            if (frame->value("type", "") != "event" || frame->value("event", "") != "capsule:state") continue;
            const json& payload = (*frame)["payload"];
            CapsuleStep step{payload.value("state", ""), payload["message"].is_string() ? payload["message"].get<std::string>() : ""};
            if (steps.empty() || steps.back().state != step.state || steps.back().message != step.message)
                steps.push_back(step);
            if (std::find(last.begin(), last.end(), step.state) != last.end()) break;
        }
        return steps;
    }
    static std::vector<std::string> messages(const std::vector<CapsuleStep>& steps) {
        std::vector<std::string> out;
        for (const auto& s : steps) out.push_back(s.state + " " + s.message);
        return out;
    }

    std::size_t log_count(const std::string& line) const { return testsupport::log_count(log_path(), line); }

    testsupport::TempDir dir;
    std::optional<testsupport::XvfbDisplay> display;
    AccountService service;
    std::optional<testsupport::Process> quillmate;
    std::unique_ptr<testsupport::BridgeClient> page;
};

TEST_F(ReplyHotkeyEndToEnd, CopiedChatIsAnsweredAndTheDraftPastedUnsentIntoTheChatWindow) {
    start_quillmate();
    if (HasFatalFailure()) return;
    // The user copied the customer's message in the chat window, which keeps the focus.
    testsupport::TestXClient chat(kCopiedChat, "WeChat");
    chat.focus();

    press_reply_chord();
    const auto steps = capsule_until({"done", "error"});
    EXPECT_EQ(messages(steps), (std::vector<std::string>{"polishing 正在读取剪贴板…",
                                                         "polishing 正在根据复制文字生成回复…",
                                                         "done 已参考：价目表；回复已填入（未发送）"}));
    ASSERT_TRUE(eventually([&] { return !chat.pastes().empty(); }, 5s));
    // Only the paste chord reached the window before a round trip through the display: nothing typed, no Enter
    // that would send the draft, no second paste.
    EXPECT_EQ(chat.typed_before_marker(), "");
    EXPECT_EQ(chat.pastes(), std::vector<std::string>{kDraft});

    ASSERT_EQ(service.count("/v1/ai/task"), 1u);
    EXPECT_EQ(service.count("/v1/ai/vision"), 0u);
    for (const auto& r : service.requests()) {
        if (r.target() != "/v1/ai/task") continue;
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-e2e");
        const json body = json::parse(r.body);
        EXPECT_EQ(body["contextText"], kCopiedChat);
        EXPECT_EQ(body["deviceId"], "dev-e2e");
        EXPECT_EQ(body["mode"], "generate");
    }
    // The chat window's copied text is put back on the clipboard after the paste.
    ASSERT_TRUE(testsupport::wait_for_log(log_path(), "[insertion] clipboard restored", 5s));
    chat.request_paste();
    EXPECT_TRUE(eventually([&] { return chat.pastes().size() == 2; }, 5s));
    EXPECT_EQ(chat.pastes().back(), kCopiedChat);
}

TEST_F(ReplyHotkeyEndToEnd, ASecondPressWhileTheReplyRunsIsIgnoredAndTheNextOneAfterItWorks) {
    start_quillmate();
    if (HasFatalFailure()) return;
    testsupport::TestXClient chat(kCopiedChat, "WeChat");
    chat.focus();
    service.stall();

    press_reply_chord();
    ASSERT_TRUE(eventually([&] { return service.count("/v1/ai/task") == 1; }, 10s));
    press_reply_chord();
    ASSERT_TRUE(testsupport::wait_for_log(log_path(), "[clipboard-reply] ignored duplicate trigger while request is running", 5s));
    EXPECT_EQ(service.count("/v1/ai/task"), 1u);

    service.release();
    auto steps = capsule_until({"done", "error"});
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().state + " " + steps.back().message, "done 已参考：价目表；回复已填入（未发送）");
    ASSERT_TRUE(eventually([&] { return !chat.pastes().empty(); }, 5s));
    (void)chat.typed_before_marker();  // a second paste asked before this round trip has its answer now
    EXPECT_EQ(chat.pastes(), std::vector<std::string>{kDraft});
    EXPECT_EQ(log_count("[clipboard-reply] ignored duplicate trigger while request is running"), 1u);

    // Once the capsule has gone back to idle (the guard opened before), the next press starts the next reply.
    steps = capsule_until({"idle"});
    ASSERT_FALSE(steps.empty());
    ASSERT_EQ(steps.back().state, "idle");
    press_reply_chord();
    ASSERT_TRUE(eventually([&] { return chat.pastes().size() == 2; }, 10s));
    EXPECT_EQ(chat.pastes().back(), kDraft);
    EXPECT_EQ(service.count("/v1/ai/task"), 2u);
}

// A copied chat screenshot: the same chord finds the image on the clipboard, has the customer identified from it
// against the companion library's snapshot and pastes the reply written with that customer's context.
TEST_F(ReplyHotkeyEndToEnd, ACopiedChatScreenshotIsIdentifiedAnsweredAndPasted) {
    const fs::path bridge = dir / "local" / "Luchuan" / "bridge";
    fs::create_directories(bridge);
    json customer = {{"customerId", "k1"}, {"displayName", "张姐"}, {"grade", "A"}, {"score", 90},
                     {"projects", {"水光针"}}, {"concerns", {"怕疼"}}, {"stage", "意向"},
                     {"followUpAdvice", "周五回访"}, {"followUpAt", ""}, {"reminderEnabled", false},
                     {"followUpCompleted", false}, {"doNotDisturb", false}, {"recentSummary", "想补水"},
                     {"updatedAt", 1}};
    std::ofstream(bridge / "snapshot.json")
        << json{{"schema", "luchuan.bridge.v1"}, {"generatedAt", 5}, {"tenantId", "t"}, {"customers", {customer}}}.dump();
    const fs::path png = dir / "chat.png";
    auto bytes = image::encode_png({16, 12, std::vector<std::uint8_t>(16 * 12 * 4, 200)});
    ASSERT_TRUE(bytes.has_value());
    std::ofstream(png, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));

    start_quillmate();
    if (HasFatalFailure()) return;
    testsupport::TestXClient chat("", "WeChat");
    chat.focus();
    // The screenshot tool copied the snip: xclip owns the CLIPBOARD with the PNG (and serves it until it is taken
    // over). Its background process takes the clipboard after the command returns; the chord comes once the
    // clipboard offers the image.
    ASSERT_EQ(std::system(("xclip -selection clipboard -t image/png -i '" + png.string() + "'").c_str()), 0);
    ASSERT_TRUE(eventually([] {
        return std::system("xclip -selection clipboard -o -t TARGETS 2>/dev/null | grep -qx image/png") == 0;
    }, 10s)) << "xclip did not take the clipboard";

    press_reply_chord();
    const auto steps = capsule_until({"done", "error"});
    EXPECT_EQ(messages(steps), (std::vector<std::string>{"polishing 正在读取剪贴板…",
                                                         "polishing 正在识别聊天截图并生成回复…",
                                                         "done 已参考：客户档案、鹭川客户：张姐、价目表；回复已填入（未发送）"}));
    ASSERT_TRUE(eventually([&] { return !chat.pastes().empty(); }, 5s));
    // Nothing typed (a round trip through the display first: whatever reached the window is in front of it).
    EXPECT_EQ(chat.typed_before_marker(), "");
    EXPECT_EQ(chat.pastes(), std::vector<std::string>{kDraft});

    ASSERT_EQ(service.count("/v1/ai/vision"), 1u);
    ASSERT_EQ(service.count("/v1/ai/task"), 1u);
    for (const auto& r : service.requests()) {
        if (r.target() == "/v1/ai/vision") {
            const json vision = json::parse(r.body);
            EXPECT_EQ(vision["task"], "luchuan_screenshot_identify");
            EXPECT_TRUE(vision["messages"][0]["content"][1]["image_url"]["url"].get<std::string>().starts_with("data:image/"));
        } else if (r.target() == "/v1/ai/task") {
            EXPECT_NE(json::parse(r.body)["contextText"].get<std::string>().find("客户：张姐"), std::string::npos) << r.body;
        }
    }
}

}  // namespace
}  // namespace qm::e2e
