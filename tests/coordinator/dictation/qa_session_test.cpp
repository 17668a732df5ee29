// A spoken question from the open QA panel to its streamed answer, against a fake OpenAI-compatible (or Gemini)
// server and a scripted recognizer: the panel's events in order, failures that leave the conversation as it was,
// the level throttle, dismissals that leave no recorder running, and the history entry.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "coordinator/capsule_state.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/dictation/qa_begin.hpp"
#include "coordinator/dictation/qa_session.hpp"
#include "persistence/history/history_store.hpp"
#include "polish/llm_polish_services.hpp"
#include "support/coordinator_fixture.hpp"
#include "support/answer_gate.hpp"
#include "support/scripted_http_server.hpp"

namespace qm::coord::testing {
namespace {

using testsupport::RecordedRequest;
using testsupport::ScriptedConnection;
using testsupport::ScriptedHttpServer;

class MeteredAccount final : public AccountServices {
public:
    std::mutex mutex;
    std::vector<std::string> reports;  // "asr <event id> <seconds>" and "text <event id> <task> <in> <out>"
    std::optional<std::string> text_failure;
    std::optional<std::string> audio_failure;
    testsupport::AnswerGate text_gate;   // holds the answers' reports while stalled
    testsupport::AnswerGate audio_gate;  // holds the questions' audio reports while stalled
    std::expected<void, std::string> verify_commercial_session(std::string_view) override { return {}; }
    std::expected<void, std::string> meter_asr_usage(std::string_view id, double seconds) override {
        audio_gate.wait();
        std::lock_guard lock(mutex);
        reports.push_back(fmt::format("asr {} {}", id, seconds));
        if (audio_failure) return std::unexpected(*audio_failure);
        return {};
    }
    std::expected<void, std::string> meter_text_usage(std::string_view id, std::string_view task, std::uint64_t in,
                                                      std::uint64_t out) override {
        text_gate.wait();
        std::lock_guard lock(mutex);
        reports.push_back(fmt::format("text {} {} {} {}", id, task, in, out));
        if (text_failure) return std::unexpected(*text_failure);
        return {};
    }
};

std::string openai_delta(const std::string& content) {
    nlohmann::json j = {{"choices", nlohmann::json::array({{{"delta", {{"content", content}}}}})}};
    return "data: " + j.dump() + "\n\n";
}
std::string gemini_delta(const std::string& content) {
    nlohmann::json j = {
        {"candidates", nlohmann::json::array({{{"content", {{"parts", nlohmann::json::array({{{"text", content}}})}}}}})}};
    return "data: " + j.dump() + "\r\n\r\n";
}
std::string with_crlf(const std::string& lf) {
    std::string out;
    for (char ch : lf) {
        if (ch == '\n') out += '\r';
        out += ch;
    }
    return out;
}

const std::vector<std::string> kPieces = {"北京", "今天", "晴，", "最高 25℃。"};
const std::string kAnswer = "北京今天晴，最高 25℃。";

class QaSessionTest : public CoordinatorTest {
protected:
    std::shared_ptr<MeteredAccount> account = std::make_shared<MeteredAccount>();
    // What the fake model server does with the next request.
    std::function<void(ScriptedConnection&)> script = [](ScriptedConnection& c) {
        c.head(200, "text/event-stream");
        for (const auto& p : kPieces) c.write(openai_delta(p));
        c.write("data: [DONE]\n\n");
    };
    std::unique_ptr<ScriptedHttpServer> server;
    std::unique_ptr<CoordinatorApp> app;
    std::string provider = "deepseek";
    std::uint64_t timeout_secs = 30;
    // What the panel was sent, kept apart from the fixture: a worker of a Coordinator still ending may send one more
    // event after the test is over.
    struct QaEvents {
        std::mutex mutex;
        std::vector<nlohmann::json> states, levels;
    };
    std::shared_ptr<QaEvents> qa_events = std::make_shared<QaEvents>();
    std::mutex& events_mutex = qa_events->mutex;
    std::vector<nlohmann::json>& states = qa_events->states;
    std::vector<nlohmann::json>& levels = qa_events->levels;

    void SetUp() override {
        CoordinatorTest::SetUp();
        server = std::make_unique<ScriptedHttpServer>(
            [this](const RecordedRequest&, ScriptedConnection& c) { script(c); });
        auto s = services();
        s.account = account;
        polish::FlowContext flow;
        flow.providers.active_llm_provider_id = [this] { return provider; };
        flow.providers.gemini_llm_config = [this]() -> std::expected<polish::GeminiSettings, std::string> {
            polish::GeminiSettings g;
            g.api_key = "g-key";
            g.model = "gemini-2.5-flash";
            g.base_url = server->base() + "/v1beta";
            g.client = polish::cached_llm_client(timeout_secs, true);
            return g;
        };
        flow.providers.wechat_reply_llm_config =
            [this](bool thinking) -> std::expected<std::variant<polish::LlmSettings, polish::CodexSettings>, std::string> {
            polish::LlmSettings l;
            l.provider_id = "deepseek";
            l.base_url = server->base() + "/v1";
            l.api_key = "sk-test";
            l.model = "deepseek-chat";
            l.timeout_secs = timeout_secs;
            l.thinking = thinking;
            return polish::shared_llm_client_for_endpoint(std::move(l));
        };
        s.polish = std::make_shared<polish::LlmPolishServices>(flow);
        make_coordinator(s);
        app = std::make_unique<CoordinatorApp>();
        coord->set_app_handle(app->app);
        app->app.listen("qa:state", [ev = qa_events](const std::string& target, const std::string& payload) {
            std::lock_guard lock(ev->mutex);
            if (target == "qa") ev->states.push_back(nlohmann::json::parse(payload));
        });
        app->app.listen("qa:level", [ev = qa_events](const std::string& target, const std::string& payload) {
            std::lock_guard lock(ev->mutex);
            if (target == "qa") ev->levels.push_back(nlohmann::json::parse(payload));
        });
        set_credentials("volcengine", {{creds::CredentialKey::VolcengineAppKey, "app"},
                                       {creds::CredentialKey::VolcengineAccessKey, "access"}});
        speech->volcengine->final_result = asr::FinalTranscript{"  今天北京天气怎么样？ ", 2500};
    }
    void TearDown() override {
        if (coord) stop_qa_recorder(*coord);
        // The Coordinator goes first: its timer thread and tasks may still emit to the application until then.
        CoordinatorTest::TearDown();
        app.reset();
        server.reset();
    }

    std::vector<std::string> kinds() {
        std::lock_guard lock(events_mutex);
        std::vector<std::string> out;
        for (const auto& s : states) out.push_back(s["kind"].get<std::string>());
        return out;
    }
    nlohmann::json last_state() {
        std::lock_guard lock(events_mutex);
        return states.back();
    }
    std::string streamed_text() {
        std::lock_guard lock(events_mutex);
        std::string out;
        for (const auto& s : states)
            if (s["kind"] == "answer_delta") out += s["chunk"].get<std::string>();
        return out;
    }
    void clear_events() {
        std::lock_guard lock(events_mutex);
        states.clear();
        levels.clear();
    }
    void press() {
        handle_hotkey_pressed(*coord);
        handle_hotkey_released(*coord);
        clock->advance(1s);
    }
    QaPhase phase() { return coord->qa_state.with([](const QaState& q) { return q.phase; }); }
    std::vector<std::string> reports() {
        std::lock_guard lock(account->mutex);
        return account->reports;
    }
    std::vector<QaMessage> conversation() { return coord->qa_state.with([](const QaState& q) { return q.messages; }); }
    // After a failed usage report: the conversation as it was, no error shown, the panel's last state the answer.
    void expect_the_answers_stand(std::size_t messages) {
        EXPECT_TRUE(coord->timers().wait_idle(30s));
        EXPECT_EQ(conversation().size(), messages);
        const auto k = kinds();
        EXPECT_EQ(std::count(k.begin(), k.end(), "error"), 0);
        EXPECT_EQ(k.back(), "answer");
        EXPECT_NE(coord->last_capsule_state.copy(), CapsuleState::Error);
    }
};

// Opens the gate and waits for the thread that asked, however the test ends.
struct GateReleasedAndJoined {
    testsupport::AnswerGate& gate;
    std::thread& asking;
    ~GateReleasedAndJoined() {
        gate.release();
        asking.join();
    }
};

std::vector<std::string> expected_kinds(std::size_t deltas, const char* last) {
    std::vector<std::string> k = {"idle", "idle", "recording", "loading", "thinking"};
    for (std::size_t i = 0; i < deltas; ++i) k.push_back("answer_delta");
    k.push_back(last);
    return k;
}

TEST_F(QaSessionTest, AQuestionStreamsItsAnswerIntoThePanel) {
    struct Case {
        const char* name;
        std::string provider;
        std::function<void(ScriptedConnection&)> script;
    };
    const std::vector<Case> cases = {
        {"openai lf", "deepseek",
         [](ScriptedConnection& c) {
             c.head(200, "text/event-stream");
             for (const auto& p : kPieces) c.write(openai_delta(p));
             c.write("data: [DONE]\n\n");
         }},
        {"openai crlf", "deepseek",
         [](ScriptedConnection& c) {
             c.head(200, "text/event-stream");
             for (const auto& p : kPieces) {
                 // Cut inside the CR LF pair and inside a character, as the network may.
                 const std::string e = with_crlf(openai_delta(p));
                 c.write(e.substr(0, e.size() - 3));
                 c.pause(2ms);
                 c.write(e.substr(e.size() - 3));
             }
             c.write("data: [DONE]\r\n\r\n");
         }},
        {"gemini", "gemini",
         [](ScriptedConnection& c) {
             c.head(200, "text/event-stream");
             for (const auto& p : kPieces) c.write(gemini_delta(p));
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        provider = tc.provider;
        script = tc.script;
        clear_events();
        coord->toggle_qa_panel();
        press();
        ASSERT_EQ(phase(), QaPhase::Recording);
        press();
        EXPECT_EQ(kinds(), expected_kinds(kPieces.size(), "answer"));
        EXPECT_EQ(streamed_text(), kAnswer);
        const nlohmann::json answer = last_state();
        ASSERT_EQ(answer["messages"].size(), 2u);
        EXPECT_EQ(answer["messages"][0], nlohmann::json({{"role", "user"}, {"content", "今天北京天气怎么样？"}}));
        EXPECT_EQ(answer["messages"][1], nlohmann::json({{"role", "assistant"}, {"content", kAnswer}}));
        EXPECT_EQ(phase(), QaPhase::Idle);
        EXPECT_FALSE(coord->qa_recorder.copy());
        coord->toggle_qa_panel();
    }
    // The request carried the question after the system prompt; the Gemini one went to the streaming address.
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target(), "/v1/chat/completions");
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().find("# 任务（基于选区的语音问答）") !=
                std::string::npos);
    EXPECT_EQ(body["messages"][1], nlohmann::json({{"role", "user"}, {"content", "今天北京天气怎么样？"}}));
    EXPECT_EQ(requests[2].target(), "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
    EXPECT_EQ(requests[2].header("x-goog-api-key"), "g-key");
    // Each question reported its audio and its answer under the question's id (both reports run apart, in no
    // particular order).
    ASSERT_TRUE(eventually([&] { return reports().size() == 6u; }));
    const auto all = reports();
    std::size_t audio_reports = 0;
    for (const auto& r : all) {
        if (!r.starts_with("asr ")) continue;
        ++audio_reports;
        EXPECT_TRUE(r.ends_with(".qa 2.5")) << r;
        const std::string answer = "text " + r.substr(4, r.size() - 8) + " qa_answer 10 13";
        EXPECT_EQ(std::count(all.begin(), all.end(), answer), 1) << answer;
    }
    EXPECT_EQ(audio_reports, 3u);
}

TEST_F(QaSessionTest, AFollowUpKeepsTheConversationAndTheSelectionOnlyOnTheFirstQuestion) {
    change_prefs([](prefs::Preferences& p) { p.qaSaveHistory = true; });
    coord->toggle_qa_panel();
    press();
    coord->qa_state.with([](QaState& q) { q.selection = "  第一段选中的文字 \n"; });
    press();
    press();
    coord->qa_state.with([](QaState& q) { q.selection = "另一段"; });
    press();
    const auto messages = conversation();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].content, "# 选区原文\n第一段选中的文字\n\n# 我的问题\n今天北京天气怎么样？");
    EXPECT_EQ(messages[2].content, "今天北京天气怎么样？");
    // The second request sent the whole conversation.
    const auto body = nlohmann::json::parse(server->requests().at(1).body);
    EXPECT_EQ(body["messages"].size(), 4u);  // the system prompt, the first exchange, the new question
    EXPECT_EQ(body["messages"][2], nlohmann::json({{"role", "assistant"}, {"content", kAnswer}}));

    auto entries = history::load_history(coord->history->path());
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 2u);
    const auto& e = entries->front();
    EXPECT_EQ(e.raw_transcript, "今天北京天气怎么样？");
    EXPECT_EQ(e.final_text, kAnswer);
    EXPECT_EQ(e.error_code, "qaSession");
    EXPECT_EQ(e.insert_status, history::InsertStatus::CopiedFallback);
    EXPECT_EQ(e.duration_ms, 2500u);
    EXPECT_EQ(e.mode, prefs::PolishMode::Raw);
}

TEST_F(QaSessionTest, AFailedAnswerRemovesTheQuestion) {
    struct Case {
        const char* name;
        std::function<void(ScriptedConnection&)> script;
        std::string error;
        std::size_t deltas;
    };
    timeout_secs = 1;
    const std::vector<Case> cases = {
        {"error status",
         [](ScriptedConnection& c) { c.whole(500, "application/json", R"({"error":"overloaded"})"); },
         "回答失败: AI 服务返回异常（HTTP 500）", 0},
        {"stalled stream",
         [](ScriptedConnection& c) {
             c.head(200, "text/event-stream");
             c.write(openai_delta("北京"));
             // Silent until the program gives up (its limit is one second), a minute at most.
             for (int i = 0; i < 3000 && !c.peer_closed() && c.pause(20ms); ++i) {
             }
         },
         "回答失败: 网络连接失败：回答传到一半中断了（AI 服务太慢或没有再回应），请再问一次。", 1},
        {"trickling stream",
         [](ScriptedConnection& c) {
             c.head(200, "text/event-stream");
             c.write(openai_delta("北京"));
             // A comment line a byte at a time, until the program gives up (its limit is one second).
             for (int i = 0; i < 3000 && !c.peer_closed() && c.pause(20ms); ++i) c.write(i % 2 ? "\n" : ":");
         },
         "回答失败: 网络连接失败：回答传到一半中断了（AI 服务太慢或没有再回应），请再问一次。", 1},
        {"stream without text",
         [](ScriptedConnection& c) {
             c.head(200, "text/event-stream");
             c.write("data: [DONE]\n\n");
         },
         "回答失败: AI 服务返回异常（HTTP 200）", 0},
    };
    change_prefs([](prefs::Preferences& p) { p.qaSaveHistory = true; });
    coord->toggle_qa_panel();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        script = tc.script;
        clear_events();
        press();
        press();
        const auto k = kinds();
        ASSERT_GE(k.size(), 3u);
        EXPECT_EQ(std::count(k.begin(), k.end(), "answer_delta"), static_cast<long>(tc.deltas));
        const nlohmann::json error = last_state();
        EXPECT_EQ(error["kind"], "error");
        EXPECT_TRUE(error["error"].get<std::string>().starts_with(tc.error)) << error["error"];
        EXPECT_EQ(error["messages"], nlohmann::json::array());
        EXPECT_TRUE(conversation().empty());
        EXPECT_EQ(phase(), QaPhase::Idle);
        EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Error);
    }
    auto entries = history::load_history(coord->history->path());
    EXPECT_TRUE(!entries || entries->empty());
}

TEST_F(QaSessionTest, LevelsReachThePanelAtMostEvery32ms) {
    coord->toggle_qa_panel();
    press();
    ASSERT_EQ(phase(), QaPhase::Recording);
    recording::LevelCallback level = recorders->last().level;
    const std::vector<std::pair<int, bool>> steps = {{0, true}, {20, false}, {12, false}, {1, true}, {33, true}};
    std::size_t expected = 0;
    for (auto [advance_ms, emitted] : steps) {
        clock->advance(std::chrono::milliseconds(advance_ms));
        level(0.5f);
        if (emitted) ++expected;
        std::lock_guard lock(events_mutex);
        EXPECT_EQ(levels.size(), expected) << "after " << advance_ms << " ms";
    }
    clock->advance(100ms);
    level(std::nanf(""));
    {
        std::lock_guard lock(events_mutex);
        ASSERT_EQ(levels.size(), expected + 1);
        EXPECT_EQ(levels.front(), nlohmann::json({{"level", 0.5}}));
        EXPECT_TRUE(levels.back()["level"].is_null());
    }
    // No level once the question is being answered.
    coord->qa_state.with([](QaState& q) { q.phase = QaPhase::Processing; });
    clock->advance(100ms);
    level(0.3f);
    std::lock_guard lock(events_mutex);
    EXPECT_EQ(levels.size(), expected + 1);
}

TEST_F(QaSessionTest, DismissalsLeaveNoRecorderRunning) {
    // While recording.
    coord->toggle_qa_panel();
    press();
    ASSERT_EQ(recorders->count(), 1u);
    log::Capture capture;
    coord->toggle_qa_panel();
    EXPECT_TRUE(capture.contains("[coord] QA session cancelled (was Recording)"));
    EXPECT_EQ(recorders->at(0).recorder->stops.load(), 1);
    EXPECT_FALSE(coord->qa_recorder.copy());
    EXPECT_FALSE(coord->qa_speech_session.copy().has_value());
    EXPECT_EQ(coord->output_mute.copy().holders(), 0u);
    EXPECT_EQ(phase(), QaPhase::Idle);

    // While the question's recognizer connects: the start finishes opening and gives everything back.
    coord->toggle_qa_panel();
    speech->volcengine = std::make_shared<ScriptedStreamingClient>();
    speech->volcengine->hold_connect = true;
    speech->volcengine->close_releases_connect = false;
    std::thread edge([&] { handle_hotkey_pressed(*coord); });
    ASSERT_TRUE(eventually([&] { return speech->volcengine->connecting.load(); }));
    coord->toggle_qa_panel();
    // The panel is shown again before the start has noticed: the reopening must not revive the question.
    coord->toggle_qa_panel();
    speech->volcengine->release_connect();
    edge.join();
    handle_hotkey_released(*coord);
    ASSERT_EQ(recorders->count(), 2u);
    EXPECT_EQ(recorders->at(1).recorder->stops.load(), 1);
    EXPECT_FALSE(coord->qa_recorder.copy());
    EXPECT_FALSE(coord->qa_speech_session.copy().has_value());
    EXPECT_EQ(coord->output_mute.copy().holders(), 0u);
    EXPECT_EQ(phase(), QaPhase::Idle);
    EXPECT_NE(coord->last_capsule_state.copy(), CapsuleState::Recording);
}

TEST_F(QaSessionTest, DismissalWhileAnsweringStopsTheStreamAndEndsQuietly) {
    std::atomic<bool> streaming{false};
    script = [&](ScriptedConnection& c) {
        c.head(200, "text/event-stream");
        c.write(openai_delta("北京"));
        streaming = true;
        // A piece every 20 ms until the program leaves the stream (a minute at most: a dismissal that does not
        // stop the stream fails the test instead of hanging it).
        for (int i = 0; i < 3000 && !c.peer_closed() && c.write(openai_delta("。")); ++i) c.pause(20ms);
    };
    change_prefs([](prefs::Preferences& p) { p.qaSaveHistory = true; });
    coord->toggle_qa_panel();
    press();
    std::thread second([&] { press(); });
    ASSERT_TRUE(eventually([&] { return streaming.load(); }));
    log::Capture capture;
    coord->toggle_qa_panel();  // dismissed
    coord->toggle_qa_panel();  // and shown again while the old question still ends
    second.join();
    EXPECT_TRUE(capture.contains("[llm] stream cancelled by caller; breaking SSE loop"));
    EXPECT_TRUE(capture.contains("[coord] QA cancel detected before answer — discarding"));
    EXPECT_EQ(phase(), QaPhase::Idle);
    EXPECT_TRUE(conversation().empty());
    auto entries = history::load_history(coord->history->path());
    EXPECT_TRUE(!entries || entries->empty());
}

TEST_F(QaSessionTest, DismissalWhileTheAnswerStreamIsSilentEndsTheExchange) {
    std::atomic<bool> streaming{false};
    std::atomic<bool> client_left{false};
    script = [&](ScriptedConnection& c) {
        c.head(200, "text/event-stream");
        c.write(openai_delta("北京"));
        streaming = true;
        // Silent from here on: no piece arrives that could notice the dismissal, and the answer's own time limit
        // (30 s) is far off, so only the question's stop can end the exchange.
        while (!c.stopping() && !c.peer_closed()) c.pause(5ms);
        client_left = c.peer_closed();
    };
    coord->toggle_qa_panel();
    press();
    std::thread second([&] { press(); });
    ASSERT_TRUE(eventually([&] { return streaming.load(); }));
    coord->toggle_qa_panel();  // dismissed
    EXPECT_TRUE(eventually([&] { return client_left.load(); }, 10s));
    second.join();
    EXPECT_EQ(phase(), QaPhase::Idle);
    EXPECT_TRUE(conversation().empty());
}

TEST_F(QaSessionTest, ARecorderFailureTellsThePanelAndClosesTheSpeechSession) {
    coord->toggle_qa_panel();
    press();
    ASSERT_EQ(phase(), QaPhase::Recording);
    recorders->last().errors->send("device unplugged");
    ASSERT_TRUE(eventually([&] { return phase() == QaPhase::Idle; }));
    ASSERT_TRUE(eventually([&] { return !kinds().empty() && kinds().back() == "error"; }));
    EXPECT_EQ(last_state()["error"], "录音设备异常: device unplugged");
    EXPECT_FALSE(coord->qa_speech_session.copy().has_value());
    EXPECT_GE(speech->volcengine->closes.load(), 1);
    EXPECT_FALSE(coord->qa_recorder.copy());
    EXPECT_EQ(coord->last_capsule_state.copy(), CapsuleState::Error);
}

TEST_F(QaSessionTest, ATypedQuestionIsAnsweredLikeASpokenOne) {
    EXPECT_EQ(submit_qa_text(*coord, "你好"), std::unexpected(std::string(kQaPanelClosed)));
    coord->toggle_qa_panel();
    EXPECT_EQ(submit_qa_text(*coord, "  \n"), std::unexpected(std::string(kQaEmptyQuestion)));
    clear_events();
    ASSERT_TRUE(submit_qa_text(*coord, " 明天呢？ ").has_value());
    std::vector<std::string> k = {"thinking"};
    for (std::size_t i = 0; i < kPieces.size(); ++i) k.push_back("answer_delta");
    k.push_back("answer");
    EXPECT_EQ(kinds(), k);
    EXPECT_EQ(conversation().at(0).content, "明天呢？");
    ASSERT_TRUE(eventually([&] { return reports().size() == 1u; }));
    EXPECT_TRUE(reports()[0].ends_with(" qa_answer 4 13")) << reports()[0];
}

// The account service stalls on the report of an answer: the question is over with its answer, the panel takes
// the next question at once, and the report that fails in the end changes nothing the user sees.
TEST_F(QaSessionTest, AStalledUsageReportKeepsNeitherTheAnswerNorThePanelWaiting) {
    account->text_gate.stall();
    account->text_failure = "账号服务暂时连不上，请检查网络后再试。";
    coord->toggle_qa_panel();
    clear_events();
    std::thread first([&] { (void)submit_qa_text(*coord, "明天呢？"); });
    const GateReleasedAndJoined released{account->text_gate, first};
    ASSERT_TRUE(eventually([&] { return conversation().size() == 2u; }));
    ASSERT_TRUE(eventually([&] { return phase() == QaPhase::Idle; })) << "the question waited for its report";
    EXPECT_EQ(conversation().at(1).content, kAnswer);
    // A new question is taken while the first report still waits.
    ASSERT_EQ(submit_qa_text(*coord, "后天呢？"), TextStatus{});
    ASSERT_EQ(conversation().size(), 4u);
    EXPECT_TRUE(reports().empty());

    account->text_gate.release();
    ASSERT_TRUE(eventually([&] { return reports().size() == 2u; }));
    expect_the_answers_stand(4);
}

// The account service stalls on the report of a spoken question's audio: the question is answered and the panel is
// idle while the report waits; let go, it is sent once, and its failure neither replaces the answer nor shows.
TEST_F(QaSessionTest, AStalledAudioReportNeitherHoldsNorRefusesTheAnswer) {
    log::Capture capture;
    account->audio_gate.stall();
    account->audio_failure = "账号服务暂时连不上，请检查网络后再试。";
    coord->toggle_qa_panel();
    press();
    ASSERT_EQ(phase(), QaPhase::Recording);
    std::thread second([&] { press(); });
    const GateReleasedAndJoined released{account->audio_gate, second};
    ASSERT_TRUE(eventually([&] { return conversation().size() == 2u; })) << "the answer waited for the audio report";
    ASSERT_TRUE(eventually([&] { return phase() == QaPhase::Idle; }));
    EXPECT_EQ(conversation().at(1).content, kAnswer);
    ASSERT_TRUE(eventually([&] { return reports().size() == 1u; }));  // the answer's own report
    EXPECT_TRUE(reports()[0].starts_with("text ")) << reports()[0];

    account->audio_gate.release();
    ASSERT_TRUE(eventually([&] { return reports().size() == 2u; }));
    ASSERT_TRUE(eventually(
        [&] { return capture.contains("[commercial] QA audio usage report failed: 账号服务暂时连不上，请检查网络后再试。"); }));
    const auto all = reports();
    EXPECT_TRUE(all[1].starts_with("asr ") && all[1].ends_with(".qa 2.5")) << all[1];
    expect_the_answers_stand(2);
}

}  // namespace
}  // namespace qm::coord::testing
