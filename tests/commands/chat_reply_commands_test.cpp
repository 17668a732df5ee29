// The chat-reply assistant through the page commands, against a local fake of the account service: the reply to
// copied chat (request, guard, time limit, cancel, fill again), the same on a real X display with the draft pasted
// into the focused window, and the screenshot reply with a stand-in snipping tool.
#include "commands/commands_fixture.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <regex>

#include "account/cloud_account_services.hpp"
#include "account/session_store.hpp"
#include "commands/chat_reply_commands.hpp"
#include "commands/face_advice_commands.hpp"
#include "coordinator/clipboard_reply.hpp"
#include "core/process_end.hpp"
#include "image/image.hpp"
#include "insertion/insertion_services.hpp"
#include "platform/key_injection.hpp"
#include "medical/face_advice.hpp"
#include "platform/clipboard_watch.hpp"
#include "support/answer_gate.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_x_client.hpp"
#include "support/xvfb_display.hpp"

namespace qm::commands::testing {
namespace {

using nlohmann::json;
using testsupport::eventually;
using testsupport::RecordedRequest;

// The log line of a reply whose answer came after it ended (timed out or cancelled).
constexpr std::string_view kAnswerDropped = "[clipboard-reply] the reply ended before its answer; answer dropped";

// The account service's AI endpoints: each path answers what the test set, and may hold its answer until the
// test lets it go.
class FakeAccountService {
public:
    FakeAccountService()
        : server_([this](const RecordedRequest& r) { return answer(r); }) {}
    ~FakeAccountService() { release(); }

    void set(const std::string& path, int status, json body) {
        std::lock_guard lock(mutex_);
        answers_[path] = {status, body.dump()};
    }
    void stall() { gate_.stall(); }
    void release() { gate_.release(); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    // How many answers were let go to the program.
    std::size_t answered() const { return answered_.load(); }
    std::size_t count(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : requests()) n += r.target() == path;
        return n;
    }
    std::string base() const { return server_.base(); }

private:
    testsupport::CannedResponse answer(const RecordedRequest& r) {
        gate_.wait();
        ++answered_;
        std::lock_guard lock(mutex_);
        auto it = answers_.find(r.target());
        if (it == answers_.end()) return {404, R"({"message":"no such path"})"};
        return it->second;
    }
    std::mutex mutex_;
    testsupport::AnswerGate gate_;
    std::atomic<std::size_t> answered_{0};
    std::map<std::string, testsupport::CannedResponse> answers_;
    testsupport::FakeHttpServer server_;
};

// Paste outcomes scripted by the test (pasted when the script is empty), with the texts it was given.
class ScriptedPaste final : public insertion::InsertionServices {
public:
    void restore_saved_ime_profile(insertion::ImeProfileSnapshot) override {}
    bool insert_via_unicode_sendinput(std::string_view, prefs::SendInputNewlineMode) override { return false; }
    bool copy_text_to_clipboard(std::string_view) override { return true; }
    Status send_paste_shortcut(prefs::PasteShortcut) override { return {}; }
    bool write_case_image_to_clipboard(const std::filesystem::path&) override { return false; }
    history::InsertStatus insert_via_paste(std::string_view text, bool, prefs::PasteShortcut) override {
        std::lock_guard lock(mutex);
        texts.emplace_back(text);
        if (script.empty()) return history::InsertStatus::PasteSent;
        auto next = script.front();
        script.erase(script.begin());
        return next;
    }
    std::vector<std::string> pasted() {
        std::lock_guard lock(mutex);
        return texts;
    }
    std::mutex mutex;
    std::vector<history::InsertStatus> script;
    std::vector<std::string> texts;
};

json draft_answer(std::string text = " 您好，水光针本周有活动。 ") {
    return {{"response",
             {{"draftText", text},
              {"references", json::array({{{"title", "价目表"}}, "x", {{"title", " "}}, {{"title", "话术"}}})},
              {"customerProfileMatched", true}}}};
}

struct CapsuleStep {
    std::string state;
    std::string message;
};

class ChatReplyFixture : public CommandsTest {
protected:
    FakeAccountService service;
    testsupport::ScopedEnv api{"FERNCAST_API_BASE", service.base()};

    void SetUp() override {
        CommandsTest::SetUp();
        std::filesystem::create_directories(dir.path() / "roaming" / "Quillmate");
        ASSERT_TRUE(account::save_commercial_session({.token = "tok-1", .device_id = "dev-1"}).has_value());
        service.set("/v1/ai/task", 200, draft_answer());
    }
    void TearDown() override {
        // Background steps and timers of the Coordinator may still emit: they find no application from here on.
        if (coord) {
            EXPECT_TRUE(eventually([&] { return coord->timers().settled(); }));
            coord->set_app_handle(framework::AppHandle());
        }
        CommandsTest::TearDown();
    }
    // The account of the shipped program (face advice asks through it), against the fake service.
    void begin(coord::CoordinatorServices s) {
        if (!s.account) s.account = std::make_shared<account::CloudAccountServices>();
        start(std::move(s));
        add_chat_reply_commands(table);
        add_face_advice_commands(table);
    }
    // The capsule's distinct (state, message) steps so far.
    std::vector<CapsuleStep> capsule() const {
        std::vector<CapsuleStep> steps;
        for (const auto& payload : app->payloads_to("capsule", true)) {
            json p = json::parse(payload);
            steps.push_back({p["state"], p["message"].is_string() ? p["message"].get<std::string>() : ""});
        }
        return steps;
    }
    bool capsule_shows(const std::string& state, const std::string& message) const {
        for (const auto& s : capsule())
            if (s.state == state && s.message == message) return true;
        return false;
    }
    // Moves the clock on until the guard thread of a fill has released the AI task.
    void let_guard_go() {
        ASSERT_TRUE(eventually([&] {
            clock->advance(100ms);
            return !coord->ai_task.running();
        }));
    }
    json last_capsule_payload() const {
        auto all = app->payloads_to("capsule");
        return all.empty() ? json() : json::parse(all.back());
    }
};

class ChatReplyTest : public ChatReplyFixture {
protected:
    std::shared_ptr<ScriptedPaste> paste = std::make_shared<ScriptedPaste>();
    void SetUp() override {
        ChatReplyFixture::SetUp();
        auto s = services();
        s.insertion = paste;
        begin(std::move(s));
    }
};

TEST_F(ChatReplyTest, ASecondAiTaskIsRefusedWhileOneRuns) {
    auto ws = medical::workspace_of(app->app);
    ASSERT_TRUE(medical::save_face_projects(*ws, {{"project-water", "水光针", true, 0}}).has_value());
    auto templates = medical::load_face_templates(*ws);
    ASSERT_TRUE(templates && !templates->empty());

    ASSERT_TRUE(clipboard->write_text("客户：水光针多少钱？").has_value());
    service.stall();
    log::Capture capture;
    EXPECT_EQ(call("start_clipboard_text_reply", json::object()), ok("null"));
    ASSERT_TRUE(eventually([&] { return service.count("/v1/ai/task") == 1; }));

    EXPECT_EQ(call("start_clipboard_auto_reply", json::object()), ok("null"));
    EXPECT_EQ(call("start_chat_screenshot_reply", json::object()), ok("null"));
    ASSERT_TRUE(clipboard->write_image({2, 2, std::vector<std::uint8_t>(16, 200)}).has_value());
    EXPECT_EQ(call("start_face_advice", {{"projectId", "project-water"}, {"templateId", templates->front().id}}),
              rejected("当前 AI 任务尚未结束，请稍后再试。"));
    std::size_t duplicates = 0;
    for (const auto& m : capture.messages())
        duplicates += m == "[clipboard-reply] ignored duplicate trigger while request is running";
    EXPECT_EQ(duplicates, 3u);

    service.release();
    ASSERT_TRUE(eventually([&] { return paste->pasted().size() == 1; }));
    EXPECT_EQ(paste->pasted(), std::vector<std::string>{"您好，水光针本周有活动。"});
    EXPECT_EQ(service.count("/v1/ai/task"), 1u);
    EXPECT_EQ(service.count("/v1/ai/vision"), 0u);
    ASSERT_TRUE(eventually([&] { return capsule_shows("done", "已参考：客户档案、价目表、话术；回复已填入（未发送）"); }));
    EXPECT_EQ(last_capsule_payload()["insertedChars"], 12);

    // The guard stays closed after the fill until its release thread lets go.
    EXPECT_TRUE(coord->ai_task.running());
    let_guard_go();
}

TEST_F(ChatReplyTest, TheTimeLimitEndsAStalledRequestOnTheClock) {
    ASSERT_TRUE(clipboard->write_text("客户：在吗").has_value());
    service.stall();
    EXPECT_EQ(call("start_clipboard_text_reply", json::object()), ok("null"));
    ASSERT_TRUE(eventually([&] { return service.count("/v1/ai/task") == 1; }));
    ASSERT_TRUE(eventually([&] { return capsule_shows("polishing", "正在根据复制文字生成回复…"); }));
    // The request may reach the service before its limit starts counting: the clock moves once the 75 s wait sleeps.
    ASSERT_TRUE(clock->wait_for_sleeper_with(75s, 30s));
    advance(74s);
    EXPECT_TRUE(coord->ai_task.running());
    advance(1s);
    ASSERT_TRUE(eventually([&] { return capsule_shows("error", "AI 处理超过 75 秒，已自动停止。请检查网络后重试。"); }));
    EXPECT_FALSE(coord->ai_task.running());
    // The late answer is dropped: the reply's task ended with the failure, so nothing waits for it any more.
    service.release();
    ASSERT_TRUE(eventually([&] { return service.answered() == 1; }, 10s));
    EXPECT_TRUE(paste->pasted().empty());
}

TEST_F(ChatReplyTest, ACancelledReplyPastesNothing) {
    log::Capture capture;
    ASSERT_TRUE(clipboard->write_text("客户：在吗").has_value());
    service.stall();
    EXPECT_EQ(call("start_clipboard_auto_reply", json::object()), ok("null"));
    ASSERT_TRUE(eventually([&] { return service.count("/v1/ai/task") == 1; }));
    coord->cancel_dictation();  // what the pages' cancel and Escape reach
    EXPECT_TRUE(eventually([&] { return capsule_shows("cancelled", "已取消 AI 处理"); }));
    const std::size_t steps = capsule().size();
    service.release();
    // The answer comes back to a task that no longer counts: nothing pasted, the capsule keeps the cancellation.
    ASSERT_TRUE(eventually([&] { return capture.contains(kAnswerDropped); }, 10s));
    EXPECT_TRUE(paste->pasted().empty());
    EXPECT_EQ(capsule().size(), steps);
    // The next reply starts at once.
    EXPECT_EQ(call("start_clipboard_text_reply", json::object()), ok("null"));
    EXPECT_TRUE(eventually([&] { return paste->pasted().size() == 1; }));
    let_guard_go();
}

TEST_F(ChatReplyTest, ACopiedFillIsKeptAndFilledAgain) {
    ASSERT_TRUE(clipboard->write_text("客户：在吗").has_value());
    EXPECT_EQ(call("retry_clipboard_reply_insertion", json::object()), rejected("没有可再次填入的回复。"));
    paste->script = {history::InsertStatus::CopiedFallback, history::InsertStatus::CopiedFallback,
                     history::InsertStatus::PasteSent};
    EXPECT_EQ(call("start_clipboard_text_reply", json::object()), ok("null"));
    ASSERT_TRUE(eventually([&] { return capsule_shows("error", "自动填入失败，回复已复制；可点击“再次填入”。"); }));

    // Within the guard's 800 ms the repeat still works.
    EXPECT_EQ(call("retry_clipboard_reply_insertion", json::object()),
              rejected("仍无法自动填入，回复已复制，请手动粘贴。"));
    EXPECT_EQ(call("retry_clipboard_reply_insertion", json::object()), ok("null"));
    EXPECT_TRUE(capsule_shows("done", "回复已再次填入（未发送）"));
    EXPECT_EQ(paste->pasted(), std::vector<std::string>(3, "您好，水光针本周有活动。"));
    EXPECT_EQ(call("retry_clipboard_reply_insertion", json::object()), rejected("没有可再次填入的回复。"));

    // A kept draft is forgotten when the next AI task starts.
    let_guard_go();
    paste->script = {history::InsertStatus::Failed};
    EXPECT_EQ(call("start_clipboard_text_reply", json::object()), ok("null"));
    ASSERT_TRUE(eventually([&] { return capsule_shows("error", "回复已生成，但填入失败；请点击输入框后再次填入。"); }));
    EXPECT_FALSE(coord->ai_task.running());  // a failed fill lets go at once
    EXPECT_EQ(coord->unfilled_reply.copy(), "您好，水光针本周有活动。");
    EXPECT_EQ(call("start_clipboard_text_reply", json::object()), ok("null"));
    EXPECT_FALSE(coord->unfilled_reply.copy().has_value());
    ASSERT_TRUE(eventually([&] { return paste->pasted().size() == 5; }));
    let_guard_go();
}

TEST_F(ChatReplyTest, FailuresEndInTheCapsule) {
    struct Case {
        std::function<void()> prepare;
        std::string command;
        std::string message;
    } cases[] = {
        {[&] {
             (void)clipboard->write_text("聊天");
             service.set("/v1/ai/task", 500, {{"message", "模型繁忙"}});
         },
         "start_clipboard_text_reply", "账号服务异常： 模型繁忙"},
        {[&] {
             (void)clipboard->write_text("聊天");
             service.set("/v1/ai/task", 200, {{"response", "文字"}, {"draftText", "x"}});
         },
         "start_clipboard_text_reply", "回复生成成功，但后端没有返回可用文字，请重试。"},
        {[&] {
             (void)clipboard->write_text("聊天");
             service.set("/v1/ai/task", 200, {{"draftText", "   "}});
         },
         "start_clipboard_auto_reply", "回复生成成功，但后端没有返回可用文字，请重试。"},
        {[&] { (void)clipboard->write_text("只有文字"); }, "start_clipboard_image_reply",
         "剪贴板里没有图片，请先复制聊天截图。"},
        {[&] { (void)clipboard->write_text(" \u3000\n"); }, "start_clipboard_auto_reply",
         "剪贴板里没有文字或图片，请先复制聊天记录。"},
        {[&] {
             (void)clipboard->write_text("聊天");
             clipboard->inject_failure(
                 "read_text",
                 "The clipboard contents were not available in the requested format or the clipboard is empty.");
         },
         "start_clipboard_text_reply",
         "读取剪贴板失败：The clipboard contents were not available in the requested format or the clipboard is empty."},
    };
    for (auto& c : cases) {
        c.prepare();
        EXPECT_EQ(call(c.command, json::object()), ok("null"));
        EXPECT_TRUE(eventually([&] { return capsule_shows("error", c.message); })) << c.message;
        EXPECT_TRUE(eventually([&] { return !coord->ai_task.running(); })) << c.message;
    }
    EXPECT_TRUE(paste->pasted().empty());
}

TEST_F(ChatReplyTest, TheCopiedChatIsSentAsItsLast30000Characters) {
    std::string chat = "头";
    for (int i = 0; i < 30'000; ++i) chat += "字";
    ASSERT_TRUE(clipboard->write_text(chat).has_value());
    EXPECT_EQ(call("start_clipboard_text_reply", json::object()), ok("null"));
    ASSERT_TRUE(eventually([&] { return service.count("/v1/ai/task") == 1; }));
    EXPECT_EQ(json::parse(service.requests().at(0).body)["contextText"], chat.substr(3));
    ASSERT_TRUE(eventually([&] { return paste->pasted().size() == 1; }));
    let_guard_go();
}

// -- on a real X display

class ChatReplyDesktopTest : public ChatReplyFixture {
protected:
    testsupport::XvfbDisplay display;
    std::unique_ptr<testsupport::TestXClient> client;
    std::shared_ptr<platform::Clipboard> x_clipboard;

    void SetUp() override {
        ChatReplyFixture::SetUp();
        if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
        client = std::make_unique<testsupport::TestXClient>("客户：请问水光针多少钱？");
        x_clipboard = platform::open_x11_clipboard();
        ASSERT_TRUE(x_clipboard);
        auto s = services();
        s.clock = system_clock();
        s.clipboard = x_clipboard;
        insertion::InsertionFacilities facilities;
        facilities.clipboard = x_clipboard;
        // This display's own connections: the process-wide ones would outlive it.
        facilities.keys = platform::open_x11_key_injector();
        facilities.windows = desktop;
        ASSERT_TRUE(facilities.keys);
        s.insertion = std::make_shared<insertion::DesktopInsertionServices>(facilities);
        s.clipboard_changes = platform::open_x11_clipboard_changes();
        ASSERT_TRUE(s.clipboard_changes);
        watch(s);
        // The application itself runs headless, as on a machine without a desktop session for its windows.
        testsupport::ScopedEnv headless("DISPLAY", std::nullopt);
        begin(std::move(s));
    }
    // Lets a derived fixture look at the Coordinator's services before it starts.
    virtual void watch(coord::CoordinatorServices&) {}
    void TearDown() override {
        // Every holder of the X connections lets go before the display goes: the guard thread of a fill and the
        // paste's clipboard restore end first.
        if (coord) EXPECT_TRUE(eventually([&] { return !coord->ai_task.running(); }, 5s));
        client.reset();
        ChatReplyFixture::TearDown();
        if (x_clipboard) EXPECT_TRUE(eventually([&] { return x_clipboard.use_count() == 1; }, 5s));
        x_clipboard.reset();
    }
};

TEST_F(ChatReplyDesktopTest, CopiedChatIsAnsweredAndPastedUnsentIntoTheFocusedWindow) {
    EXPECT_EQ(call("start_clipboard_text_reply", json::object()), ok("null"));
    ASSERT_TRUE(eventually([&] { return client->pastes().size() == 1; }, 10s));
    EXPECT_EQ(client->pastes(), std::vector<std::string>{"您好，水光针本周有活动。"});
    EXPECT_EQ(client->typed().find('\n'), std::string::npos);  // only the paste chord: nothing sent

    ASSERT_EQ(service.requests().size(), 1u);
    const RecordedRequest request = service.requests()[0];
    EXPECT_EQ(request.method(), "POST");
    EXPECT_EQ(request.target(), "/v1/ai/task");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(request.header("X-Device-Id"), "dev-1");
    std::smatch event;
    ASSERT_TRUE(std::regex_search(
        request.body, event,
        std::regex("clipboard-reply-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(request.body,
              R"({"contextText":"客户：请问水光针多少钱？","deviceId":"dev-1","eventId":")" + event.str() +
                  R"(","industryPack":"medical_ip","maxTokens":500,"mode":"generate","temperature":0.55,)"
                  R"("useCustomerMemory":true,"userText":"请根据下面复制的微信聊天记录，生成一条适合直接回复客户的中文消息。)"
                  R"(只输出回复正文，不解释，不添加引号，不虚构价格、疗效或承诺。"})");

    EXPECT_TRUE(eventually([&] { return capsule_shows("done", "已参考：客户档案、价目表、话术；回复已填入（未发送）"); }));
    const auto steps = capsule();
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0].message, "正在读取剪贴板…");
    EXPECT_EQ(steps[1].message, "正在根据复制文字生成回复…");
}

// The end of the program while the reply waits for a screenshot (a class of its own: the end is the process's).
class ChatScreenshotAtTheEnd : public ChatReplyTest {};

TEST_F(ChatScreenshotAtTheEnd, TheWaitForAScreenshotEndsWithTheProgram) {
    testsupport::ScopedEnv no_tools("PATH", (dir.path() / "no-tools").string());
    log::Capture capture;
    EXPECT_EQ(call("start_chat_screenshot_reply", json::object()), ok("null"));
    // No tool: the reply looks at the clipboard every 200 ms, for up to 45 s on the clock, which does not move.
    ASSERT_TRUE(clock->wait_for_sleeper_with(coord::kScreenshotPollInterval, 30s));
    ASSERT_EQ(coord->runtime().blocking_tasks_running(), 1u);
    begin_process_end();
    EXPECT_TRUE(eventually([&] { return coord->runtime().blocking_tasks_running() == 0; }, 30s))
        << "the wait goes on past the end";
    EXPECT_TRUE(capture.contains("the wait for a screenshot ends with it"));
    EXPECT_EQ(service.count("/v1/ai/vision"), 0u);
}

// What the wait for a screenshot did, in order: "pause" for each pause after a look at the clipboard, "read" for
// each read of the clipboard's image.
class ScreenshotSteps {
public:
    void add(const char* step) {
        {
            std::lock_guard lock(mutex_);
            steps_.emplace_back(step);
        }
        changed_.notify_all();
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return steps_.size();
    }
    // Waits until the steps from `from` on hold `first` and, after it, a pause: the look that followed `first` is
    // over and found nothing to answer.
    bool paused_after(std::size_t from, std::string_view first, std::chrono::seconds limit = 30s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            auto it = std::find(steps_.begin() + static_cast<long>(std::min(from, steps_.size())), steps_.end(), first);
            return it != steps_.end() && std::find(it + 1, steps_.end(), "pause") != steps_.end();
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> steps_;
};

// The real clock, telling the steps of each pause of the screenshot wait.
class PauseTellingClock final : public Clock {
public:
    PauseTellingClock(std::shared_ptr<Clock> inner, std::shared_ptr<ScreenshotSteps> steps)
        : inner_(std::move(inner)), steps_(std::move(steps)) {}
    SystemTime now() const override { return inner_->now(); }
    SteadyTime steady_now() const override { return inner_->steady_now(); }
    bool sleep_for(Duration d, std::stop_token stop = {}) override {
        if (d == coord::kScreenshotPollInterval) steps_->add("pause");
        return inner_->sleep_for(d, std::move(stop));
    }

private:
    std::shared_ptr<Clock> inner_;
    std::shared_ptr<ScreenshotSteps> steps_;
};

// The display's clipboard, telling the steps of each read of its image.
class ReadTellingClipboard final : public platform::Clipboard {
public:
    ReadTellingClipboard(std::shared_ptr<platform::Clipboard> inner, std::shared_ptr<ScreenshotSteps> steps)
        : inner_(std::move(inner)), steps_(std::move(steps)) {}
    Result<std::string> read_text() override { return inner_->read_text(); }
    Result<std::optional<std::string>> text_content() override { return inner_->text_content(); }
    Status write_text(std::string_view text) override { return inner_->write_text(text); }
    Result<std::optional<platform::ClipboardImage>> read_image() override {
        auto image = inner_->read_image();
        steps_->add("read");
        return image;
    }
    Status write_image(const platform::ClipboardImage& image) override { return inner_->write_image(image); }
    Result<std::optional<std::vector<std::string>>> copied_files() override { return inner_->copied_files(); }
    bool lost() const override { return inner_->lost(); }

private:
    std::shared_ptr<platform::Clipboard> inner_;
    std::shared_ptr<ScreenshotSteps> steps_;
};

class ChatScreenshotTest : public ChatReplyDesktopTest {
protected:
    std::shared_ptr<ScreenshotSteps> steps = std::make_shared<ScreenshotSteps>();
    void watch(coord::CoordinatorServices& s) override {
        s.clock = std::make_shared<PauseTellingClock>(s.clock, steps);
        s.clipboard = std::make_shared<ReadTellingClipboard>(s.clipboard, steps);
    }

    std::filesystem::path tools = dir.path() / "tools";
    std::filesystem::path png = dir.path() / "snip.png";
    std::unique_ptr<testsupport::ScopedEnv> path_env;

    void SetUp() override {
        std::filesystem::create_directories(tools);
        path_env = std::make_unique<testsupport::ScopedEnv>("PATH", tools.string());
        ChatReplyDesktopTest::SetUp();
        if (IsSkipped()) return;
        image::RgbaImage picture{8, 6, std::vector<std::uint8_t>(8 * 6 * 4, 180)};
        auto bytes = image::encode_png(picture);
        ASSERT_TRUE(bytes.has_value());
        std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                   static_cast<std::streamsize>(bytes->size()));
        write_snapshot();
        service.set("/v1/ai/vision", 200,
                    {{"response",
                      {{"draftText", R"({"matchedCustomerId":"k1","matchedDisplayName":"张姐","confidence":0.93,)"
                                     R"("ambiguous":false,"currentConversation":"张姐：水光针多少钱？"})"}}}});
    }
    void write_snapshot() {
        const auto folder = dir.path() / "local" / "Luchuan" / "bridge";
        std::filesystem::create_directories(folder);
        json customer = {{"customerId", "k1"}, {"displayName", "张姐"}, {"grade", "A"}, {"score", 90},
                         {"projects", {"水光针"}}, {"concerns", {"怕疼"}}, {"stage", "意向"},
                         {"followUpAdvice", "周五回访"}, {"followUpAt", ""}, {"reminderEnabled", false},
                         {"followUpCompleted", false}, {"doNotDisturb", false}, {"recentSummary", "想补水"},
                         {"updatedAt", 1}};
        std::ofstream(folder / "snapshot.json") << json{
            {"schema", "luchuan.bridge.v1"},
            {"generatedAt", 5},
            {"tenantId", "t"},
            {"customers", {customer}}}.dump();
    }
    void install_tool(const std::string& name) {
        const auto script = tools / name;
        std::ofstream(script) << "#!/bin/sh\n/bin/sleep 0.3\nexec /usr/bin/xclip -selection clipboard -t image/png -i '"
                              << png.string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
};

TEST_F(ChatScreenshotTest, TheSnipFromTheToolIsIdentifiedAnsweredAndPasted) {
    install_tool("gnome-screenshot");
    EXPECT_EQ(call("start_chat_screenshot_reply", json::object()), ok("null"));
    EXPECT_TRUE(eventually([&] { return capsule_shows("polishing", "请用十字光标框选聊天区域；按 Esc 可取消"); }));
    ASSERT_TRUE(eventually([&] { return service.count("/v1/ai/vision") == 1; }, 10s));
    const json vision = json::parse(service.requests().at(0).body);
    EXPECT_EQ(vision["task"], "luchuan_screenshot_identify");
    const std::string url = vision["messages"][0]["content"][1]["image_url"]["url"];
    EXPECT_TRUE(url.starts_with("data:image/jpeg;base64,")) << url.substr(0, 40);

    ASSERT_TRUE(eventually([&] { return client->pastes().size() == 1; }, 10s));
    EXPECT_EQ(client->pastes()[0], "您好，水光针本周有活动。");
    const json task = json::parse(service.requests().at(1).body);
    EXPECT_NE(task["contextText"].get<std::string>().find("客户：张姐"), std::string::npos);
    EXPECT_TRUE(eventually([&] {
        return capsule_shows("done", "已参考：客户档案、鹭川客户：张姐、价目表、话术；回复已填入（未发送）");
    }));
}

TEST_F(ChatScreenshotTest, WithoutAToolTheUserIsToldAndAnImageCopiedLaterIsUsed) {
    // An image already on the clipboard before the command does not count.
    ASSERT_TRUE(x_clipboard->write_image({2, 2, std::vector<std::uint8_t>(16, 9)}).has_value());
    EXPECT_EQ(call("start_chat_screenshot_reply", json::object()), ok("null"));
    EXPECT_TRUE(eventually([&] {
        return capsule_shows("polishing",
                             "没有找到区域截图工具：请用系统截图把聊天区域复制到剪贴板（45 秒内），程序会自动识别；按 Esc 可取消");
    }));
    // Two looks at the clipboard found it unchanged since the command: the image from before is not read.
    ASSERT_TRUE(steps->paused_after(0, "pause"));
    EXPECT_EQ(service.count("/v1/ai/vision"), 0u);
    // Text copied meanwhile changes the clipboard but is no snip: once the wait has read it and looked on.
    const std::size_t before_text = steps->size();
    ASSERT_TRUE(x_clipboard->write_text("别的文字").has_value());
    ASSERT_TRUE(steps->paused_after(before_text, "read"));
    EXPECT_EQ(service.count("/v1/ai/vision"), 0u);

    ASSERT_EQ(std::system(("/usr/bin/xclip -selection clipboard -t image/png -i '" + png.string() + "'").c_str()), 0);
    ASSERT_TRUE(eventually([&] { return service.count("/v1/ai/vision") == 1; }, 10s));
    ASSERT_TRUE(eventually([&] { return client->pastes().size() == 1; }, 10s));
}

}  // namespace
}  // namespace qm::commands::testing

namespace qm::commands::testing {
namespace {

// Face advice shares the reply's guard, failure ending and fill: a copied fill is kept and filled again.
TEST_F(ChatReplyTest, FaceAdviceIsFilledLikeAReplyAndKeptWhenOnlyCopied) {
    auto ws = medical::workspace_of(app->app);
    ASSERT_TRUE(medical::save_face_projects(*ws, {{"project-water", "水光针", true, 0}}).has_value());
    auto templates = medical::load_face_templates(*ws);
    ASSERT_TRUE(templates && !templates->empty());
    service.set("/v1/ai/vision", 200, {{"response", {{"text", " 建议先做水光针。 "}}}});
    paste->script = {history::InsertStatus::CopiedFallback};
    ASSERT_TRUE(clipboard->write_image({2, 2, std::vector<std::uint8_t>(16, 200)}).has_value());

    EXPECT_EQ(call("start_face_advice", {{"projectId", "project-water"}, {"templateId", templates->front().id}}),
              ok("null"));
    ASSERT_TRUE(eventually([&] { return capsule_shows("error", "自动填入失败，回复已复制；可点击“再次填入”。"); }));
    const json body = json::parse(service.requests().at(0).body);
    EXPECT_EQ(body["task"], "clipboard_face_advice");
    EXPECT_EQ(body["maxTokens"], 700);
    EXPECT_EQ(body["useCustomerMemory"], true);
    EXPECT_TRUE(body["eventId"].get<std::string>().starts_with("face-advice-"));
    EXPECT_EQ(coord->unfilled_reply.copy(), "建议先做水光针。");
    EXPECT_EQ(call("retry_clipboard_reply_insertion", json::object()), ok("null"));
    EXPECT_EQ(paste->pasted(), std::vector<std::string>(2, "建议先做水光针。"));

    // A failing service ends it through the shared failure ending.
    let_guard_go();
    service.set("/v1/ai/vision", 200, {{"response", {{"draftText", "  "}}}});
    EXPECT_EQ(call("start_face_advice", {{"projectId", "project-water"}, {"templateId", templates->front().id}}),
              ok("null"));
    ASSERT_TRUE(eventually([&] { return capsule_shows("error", "截图识别成功，但后端没有返回可用回复，请重试。"); }));
    EXPECT_FALSE(coord->ai_task.running());
}

}  // namespace
}  // namespace qm::commands::testing
