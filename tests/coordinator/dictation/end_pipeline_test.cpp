// The end pipeline from Listening to Idle, on the Coordinator fixture: scripted recognizers, scripted polishing and
// account, the in-process desktop, keyboard and clipboard, a manual clock and a running application whose
// "capsule:state" events are recorded.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "coordinator/dictation/dictation.hpp"
#include "coordinator/dictation/end_pipeline.hpp"
#include "insertion/insertion_services.hpp"
#include "platform/key_injection.hpp"
#include "support/session_slots.hpp"
#include "support/clock_driver.hpp"
#include "support/coordinator_fixture.hpp"
#include "polish/llm_polish_services.hpp"
#include "support/fake_http_server.hpp"
#include "support/scripted_polish.hpp"
#include "support/answer_gate.hpp"

namespace qm::coord::testing {
namespace {

using history::InsertStatus;
using prefs::WindowsInsertionMode;
using testsupport::ScriptedPolish;

// The desktop's insertion over the in-process keyboard and clipboard, with a scripted input-method pipe.
class PipeScriptedInsertion final : public InsertionServices {
public:
    explicit PipeScriptedInsertion(insertion::InsertionFacilities f) : desktop_(std::move(f)) {}
    std::optional<std::expected<insertion::ImeSubmitStatus, insertion::ImeIpcError>> submit_answer;
    std::atomic<int> submits{0};
    std::atomic<int> profile_restores{0};
    std::function<void()> during_submit;  // what happens on the desktop while the exchange runs

    void restore_saved_ime_profile(ImeProfileSnapshot) override { ++profile_restores; }
    bool insert_via_unicode_sendinput(std::string_view text, prefs::SendInputNewlineMode mode) override {
        return desktop_.insert_via_unicode_sendinput(text, mode);
    }
    bool copy_text_to_clipboard(std::string_view text) override { return desktop_.copy_text_to_clipboard(text); }
    Status send_paste_shortcut(prefs::PasteShortcut s) override { return desktop_.send_paste_shortcut(s); }
    bool write_case_image_to_clipboard(const std::filesystem::path& p) override {
        return desktop_.write_case_image_to_clipboard(p);
    }
    std::expected<insertion::ImeSubmitStatus, insertion::ImeIpcError> submit_text_to_ime(
        const std::string&, const std::string&, const std::string&, std::optional<insertion::ImeTarget>) override {
        ++submits;
        if (during_submit) during_submit();
        if (submit_answer) return *submit_answer;
        return std::unexpected(insertion::ImeIpcError::not_ready());
    }
    InsertStatus insert_via_paste(std::string_view text, bool restore, prefs::PasteShortcut s) override {
        return desktop_.insert_via_paste(text, restore, s);
    }

private:
    insertion::DesktopInsertionServices desktop_;
};

class ScriptedAccount final : public AccountServices {
public:
    std::expected<void, std::string> verify_commercial_session(std::string_view) override { return {}; }
    std::expected<void, std::string> meter_text_usage(std::string_view, std::string_view task, std::uint64_t,
                                                      std::uint64_t) override {
        report_gate.wait();
        std::lock_guard lock(mutex);
        text_meters.emplace_back(task);
        if (report_failure) return std::unexpected(*report_failure);
        return {};
    }
    std::expected<void, std::string> meter_asr_usage(std::string_view, double seconds) override {
        report_gate.wait();
        std::lock_guard lock(mutex);
        asr_seconds.push_back(seconds);
        if (report_failure) return std::unexpected(*report_failure);
        return {};
    }
    std::size_t reports() {
        std::lock_guard lock(mutex);
        return text_meters.size() + asr_seconds.size();
    }
    std::mutex mutex;
    std::vector<std::string> text_meters;
    std::vector<double> asr_seconds;
    testsupport::AnswerGate report_gate;        // holds the usage reports while stalled
    std::optional<std::string> report_failure;  // what every usage report answers while set
};

// The workspace's memo list in memory; `refuse` makes saving fail with that text.
class MemoryMedical final : public MedicalCases {
public:
    std::optional<std::string> refuse;
    std::vector<medical::MedicalMemoItem> memos;
    std::expected<std::vector<MedicalCaseItem>, std::string> load_medical_cases(const framework::AppHandle&) override {
        return std::vector<MedicalCaseItem>{};
    }
    std::expected<std::filesystem::path, std::string> resolve_case_image_path(const framework::AppHandle&,
                                                                              const std::string&) override {
        return std::unexpected(std::string("no images"));
    }
    std::expected<medical::MedicalMemoItem, std::string> add_medical_memo(const framework::AppHandle&,
                                                                         std::string content,
                                                                         std::string source_text) override {
        if (refuse) return std::unexpected(*refuse);
        medical::MedicalMemoItem item;
        item.id = "memo-1";
        item.content = std::move(content);
        item.source_text = std::move(source_text);
        memos.push_back(item);
        return item;
    }
};

class FailingLocalSession final : public LocalStreamingSession {
public:
    std::shared_ptr<AudioSink> s = std::make_shared<RecordingSink>();
    std::shared_ptr<AudioSink> sink() override { return s; }
    TextOrError transcribe(Clock::Duration) override { return std::unexpected(std::string("decoder crashed")); }
    void stop() override {}
};

std::string typed_text(const platform::RecordingKeyInjector& keys) {
    std::string out;
    for (const auto& e : keys.events())
        if (e.unicode && !e.key_up && e.code < 0x80) out += static_cast<char>(e.code);
    return out;
}

class EndPipelineTest : public CoordinatorTest {
protected:
    std::shared_ptr<platform::RecordingKeyInjector> keys = std::make_shared<platform::RecordingKeyInjector>();
    std::shared_ptr<PipeScriptedInsertion> insertion;
    std::shared_ptr<ScriptedPolish> polish = std::make_shared<ScriptedPolish>();
    std::shared_ptr<polish::PolishServices> model_polish;  // when set, the polish the Coordinator uses instead
    std::shared_ptr<ScriptedAccount> account = std::make_shared<ScriptedAccount>();
    std::shared_ptr<MemoryMedical> medical = std::make_shared<MemoryMedical>();
    std::unique_ptr<CoordinatorApp> app;
    platform::NativeWindow editor = 0;
    SessionId session = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b";

    void SetUp() override {
        CoordinatorTest::SetUp();
        insertion::InsertionFacilities f;
        f.clipboard = clipboard;
        f.keys = keys;
        f.windows = desktop;
        f.sleep = [](std::chrono::milliseconds) {};
        insertion = std::make_shared<PipeScriptedInsertion>(f);
        CoordinatorServices s = services();
        s.insertion = insertion;
        s.polish = model_polish ? model_polish : std::shared_ptr<polish::PolishServices>(polish);
        s.account = account;
        s.medical = medical;
        auto shell = std::make_shared<RecordingsShell>();
        shell->folder = dir.path() / "recordings";
        std::filesystem::create_directories(shell->folder);
        s.shell = shell;
        make_coordinator(s);
        app = std::make_unique<CoordinatorApp>();
        coord->set_app_handle(app->app);
        editor = desktop->add_window({u"Editor", 4242, 4243, 0, true});
        desktop->set_foreground(editor);
        change_prefs([](prefs::Preferences& p) {
            p.streamingInsert = false;
            p.restoreClipboardAfterPaste = false;
        });
    }
    void TearDown() override {
        polish->release();
        app.reset();
        CoordinatorTest::TearDown();
    }

    // A dictation of two seconds, listening, with its speech session in the slot.
    void listening(OpenedAsrProvider provider) {
        coord->state.with([&](DictationSessionState& s) {
            s.phase = DictationPhase::Listening;
            s.session_id = session;
            s.cancel_requested = false;
            s.started_at = clock->steady_now() - std::chrono::seconds(2);
            s.insertion_target.window = editor;
        });
        testsupport::place_in_slot(coord->speech_session, session, std::move(provider));
    }
    void listening_volcengine() { listening(VolcengineProvider{speech->volcengine}); }

    // The end pipeline on a thread of its own. However the test ends, the pipeline is let go (cancelled, its polish
    // and recognizer released, the clock moved on) before the test waits for it to return.
    struct Ending {
        Ending(EndPipelineTest& t, std::future<std::expected<void, std::string>> run) : test(t), f(std::move(run)) {}
        Ending(const Ending&) = delete;
        EndPipelineTest& test;
        std::future<std::expected<void, std::string>> f;
        ~Ending() {
            if (f.valid() && f.wait_for(0s) != std::future_status::ready) test.let_go(f);
        }
        std::future_status wait_for(Clock::Duration d) const { return f.wait_for(d); }
    };
    Ending end_async() {
        return Ending(*this, std::async(std::launch::async, [this] { return end_dictation_session(*coord); }));
    }
    void let_go(std::future<std::expected<void, std::string>>& f) {
        coord->state.with([](DictationSessionState& s) { s.cancel_requested = true; });
        polish->release();
        if (speech->volcengine) speech->volcengine->release_final();
        EXPECT_TRUE(testsupport::drive_clock_until_ready(*clock, f, 1s)) << "the pipeline did not end when let go";
    }
    // Moves the clock in steps until the pipeline has returned.
    std::expected<void, std::string> drive(Ending& ending, Clock::Duration step = 100ms) {
        if (testsupport::drive_clock_until_ready(*clock, ending.f, step)) return ending.f.get();
        ADD_FAILURE() << "the pipeline did not return";
        let_go(ending.f);
        return std::unexpected(std::string("hung"));
    }

    // The usage reports go apart from the pipeline: once it has returned, every report it sent has been handed to
    // the runtime's blocking lane. Ending the runtime lets them all finish (nothing runs on it afterwards).
    void wait_for_usage_reports() { runtime->shutdown(); }

    std::vector<history::DictationSession> history_entries() {
        auto all = history::recent_history_entries(*coord->history, 60 * 24 * 365 * 100);
        EXPECT_TRUE(all.has_value());
        return all ? *all : std::vector<history::DictationSession>{};
    }
    // The last "capsule:state" sent to the capsule window with the given state.
    // Events from index `from` on.
    std::optional<nlohmann::json> last_capsule(std::string_view state, std::size_t from = 0) {
        std::optional<nlohmann::json> found;
        eventually([&] {
            auto events = app->events();
            for (std::size_t i = from; i < events.size(); ++i) {
                if (events[i].first != "capsule") continue;
                auto j = nlohmann::json::parse(events[i].second);
                if (j["state"] == state) found = j;
            }
            return found.has_value();
        }, 30s);
        return found;
    }
};

TEST_F(EndPipelineTest, DoesNothingUnlessListening) {
    coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Starting; });
    EXPECT_TRUE(end_dictation_session(*coord).has_value());
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Starting);
    EXPECT_TRUE(history_entries().empty());
}

TEST_F(EndPipelineTest, PolishedDictationIsTypedRecordedAndCoolsDown) {
    speech->volcengine->final_result = asr::FinalTranscript{"spoken text", 1500};
    listening_volcengine();
    auto f = end_async();
    ASSERT_TRUE(drive(f).has_value());

    EXPECT_EQ(typed_text(*keys), "polished text");
    auto entries = history_entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.id, session);
    EXPECT_EQ(e.raw_transcript, "spoken text");
    EXPECT_EQ(e.final_text, "polished text");
    EXPECT_EQ(e.mode, prefs::PolishMode::Light);
    EXPECT_EQ(e.style_pack_id, std::optional<std::string>("builtin.light"));
    EXPECT_EQ(e.insert_status, InsertStatus::Inserted);
    EXPECT_EQ(e.error_code, std::nullopt);
    EXPECT_EQ(e.duration_ms, std::optional<std::uint64_t>(1500));
    EXPECT_EQ(e.has_audio_recording, std::optional<bool>(false));
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
    EXPECT_TRUE(coord->cooldown_until.copy().has_value());
    EXPECT_EQ(speech->volcengine->closes.load(), 0);
    wait_for_usage_reports();
    {
        std::lock_guard lock(account->mutex);
        EXPECT_EQ(account->asr_seconds, std::vector<double>{1.5});
        EXPECT_EQ(account->text_meters, std::vector<std::string>{"voice_polish"});
    }
    auto done = last_capsule("done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["message"], "已填入草稿，请检查后发送。");
    EXPECT_EQ((*done)["insertedChars"], 13);
    EXPECT_EQ((*done)["elapsedMs"], 2000);
}

// The account service stalls on the usage reports of a polished dictation: the text is inserted and the session is
// idle while both reports still wait; let go, each is sent once, and their failure changes neither the insertion nor
// the history.
TEST_F(EndPipelineTest, AStalledUsageReportKeepsNeitherTheTextNorTheSessionWaiting) {
    log::Capture capture;
    account->report_gate.stall();
    account->report_failure = "账号服务暂时连不上，请检查网络后再试。";
    speech->volcengine->final_result = asr::FinalTranscript{"spoken text", 1500};
    listening_volcengine();
    {
        auto f = end_async();
        const auto released = account->report_gate.released_at_exit();  // before the pipeline is waited for
        ASSERT_TRUE(drive(f).has_value());
        EXPECT_EQ(account->reports(), 0u) << "the dictation waited for its usage reports";
        EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
        EXPECT_EQ(typed_text(*keys), "polished text");
    }
    ASSERT_TRUE(eventually([&] {
        return capture.contains("[commercial] ASR usage meter failed: 账号服务暂时连不上，请检查网络后再试。") &&
               capture.contains("[commercial] text usage meter failed: 账号服务暂时连不上，请检查网络后再试。");
    }));
    wait_for_usage_reports();
    {
        std::lock_guard lock(account->mutex);
        EXPECT_EQ(account->asr_seconds, std::vector<double>{1.5});
        EXPECT_EQ(account->text_meters, std::vector<std::string>{"voice_polish"});
    }
    EXPECT_EQ(typed_text(*keys), "polished text");
    const auto entries = history_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].final_text, "polished text");
    EXPECT_EQ(entries[0].insert_status, InsertStatus::Inserted);
    EXPECT_EQ(entries[0].error_code, std::nullopt);
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
    EXPECT_NE(coord->last_capsule_state.copy(), std::optional<CapsuleState>(CapsuleState::Error));
    const auto done = last_capsule("done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["message"], "已填入草稿，请检查后发送。");
}

// The finished dictation tells every window how many dictionary phrases its text used and hands the text to the
// phone session's listener.
TEST_F(EndPipelineTest, FinishedDictationSendsItsHitsAndItsText) {
    ASSERT_TRUE(vocab::add_vocab(*coord->dictionary, "text", std::nullopt).has_value());
    std::mutex m;
    std::vector<std::tuple<std::string, std::string, std::string>> got;  // (name, target, payload)
    std::vector<std::uint64_t> ids;
    for (const char* name : {"vocab:updated", "remote:result"})
        ids.push_back(app->app.listen(name, [&, name](const std::string& target, const std::string& payload) {
            std::lock_guard lock(m);
            got.emplace_back(name, target, payload);
        }));
    speech->volcengine->final_result = asr::FinalTranscript{"spoken text", 1500};
    polish->polish_answer = {"polished text text", std::nullopt};
    listening_volcengine();
    auto f = end_async();
    ASSERT_TRUE(drive(f).has_value());
    for (auto id : ids) app->app.unlisten(id);
    std::lock_guard lock(m);
    using Sent = std::tuple<std::string, std::string, std::string>;
    EXPECT_EQ(got, (std::vector<Sent>{{"vocab:updated", "", "2"}, {"remote:result", "", R"("polished text text")"}}));
}

// Insertion mode x fallback x the target window in front, with the insertion's own outcome.
TEST_F(EndPipelineTest, InsertionMatrix) {
    enum Fault { None, Typing, Clipboard, PasteKeys, TypingAndClipboard };
    enum Pipe { Committed, Rejected, NotReady, NoSession, MayHaveCommitted, NotReadyTargetClosed };
    struct Row {
        const char* name;
        WindowsInsertionMode mode;
        bool fallback;
        bool front;
        Fault fault;
        Pipe pipe;
        InsertStatus status;
        std::optional<std::string> code;
        const char* capsule;
        const char* typed;
        const char* clipboard_text;
    };
    const char* kInserted = "已填入草稿，请检查后发送。";
    const char* kPasted = "已尝试填入草稿，请检查输入框。";
    const char* kCopied = "没能自动填入，已复制，请点输入框后 Ctrl+V。";
    const char* kFailed = "没有找到输入框，请点一下输入框再试。";
    const char* kTsf = "TSF 未上屏，已禁止非 TSF 兜底";
    const std::optional<std::string> none;
    const std::optional<std::string> focus = "focusRestoreFailed";
    const std::optional<std::string> tsf = "windowsImeTsfRequired";
    const Row rows[] = {
        {"sendInput typed", WindowsInsertionMode::SendInput, true, true, None, NoSession, InsertStatus::Inserted, none, kInserted, "polished text", ""},
        {"sendInput typing fails, copied", WindowsInsertionMode::SendInput, true, true, Typing, NoSession, InsertStatus::CopiedFallback, none, kCopied, "", "polished text"},
        {"sendInput typing and clipboard fail", WindowsInsertionMode::SendInput, true, true, TypingAndClipboard, NoSession, InsertStatus::Failed, none, kFailed, "", ""},
        {"sendInput no fallback typed", WindowsInsertionMode::SendInput, false, true, None, NoSession, InsertStatus::Inserted, none, kInserted, "polished text", ""},
        {"sendInput no fallback typing fails", WindowsInsertionMode::SendInput, false, true, Typing, NoSession, InsertStatus::Failed, none, kFailed, "", ""},
        {"paste sent", WindowsInsertionMode::Paste, true, true, None, NoSession, InsertStatus::PasteSent, none, kPasted, "", "polished text"},
        {"paste keys refused", WindowsInsertionMode::Paste, false, true, PasteKeys, NoSession, InsertStatus::CopiedFallback, none, kCopied, "", "polished text"},
        {"paste clipboard fails", WindowsInsertionMode::Paste, true, true, Clipboard, NoSession, InsertStatus::Failed, none, kFailed, "", ""},
        {"tsf committed", WindowsInsertionMode::Tsf, false, true, None, Committed, InsertStatus::Inserted, none, kInserted, "", ""},
        {"tsf not ready, fallback types", WindowsInsertionMode::Tsf, true, true, None, NotReady, InsertStatus::Inserted, none, kInserted, "polished text", ""},
        {"tsf rejected, fallback copies", WindowsInsertionMode::Tsf, true, true, Typing, Rejected, InsertStatus::CopiedFallback, none, kCopied, "", "polished text"},
        // The request reached the input method, whose answer did not come in time: it may have put the text in.
        {"tsf may have committed, kept on clipboard", WindowsInsertionMode::Tsf, true, true, None, MayHaveCommitted, InsertStatus::PasteSent, none, kPasted, "", "polished text"},
        {"tsf may have committed, no fallback", WindowsInsertionMode::Tsf, false, true, None, MayHaveCommitted, InsertStatus::PasteSent, none, kPasted, "", "polished text"},
        // The exchange took its time and the window went away meanwhile: nothing is typed elsewhere.
        {"tsf not ready, target closed meanwhile", WindowsInsertionMode::Tsf, true, true, None, NotReadyTargetClosed, InsertStatus::CopiedFallback, none, kCopied, "", "polished text"},
        {"tsf not ready, no fallback", WindowsInsertionMode::Tsf, false, true, None, NotReady, InsertStatus::Failed, tsf, kTsf, "", ""},
        {"tsf rejected, no fallback", WindowsInsertionMode::Tsf, false, true, None, Rejected, InsertStatus::Failed, tsf, kTsf, "", ""},
        {"tsf without prepared session, no fallback", WindowsInsertionMode::Tsf, false, true, None, NoSession, InsertStatus::Failed, tsf, kTsf, "", ""},
        {"tsf without prepared session, fallback types", WindowsInsertionMode::Tsf, true, true, None, NoSession, InsertStatus::Inserted, none, kInserted, "polished text", ""},
        {"target gone, fallback copies", WindowsInsertionMode::SendInput, true, false, None, NoSession, InsertStatus::CopiedFallback, none, kCopied, "", "polished text"},
        {"target gone, clipboard fails", WindowsInsertionMode::Paste, true, false, Clipboard, NoSession, InsertStatus::Failed, focus, kFailed, "", ""},
        {"target gone, no fallback", WindowsInsertionMode::Tsf, false, false, None, Committed, InsertStatus::Failed, focus, kFailed, "", ""},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh dictation per row.
        session = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a" + std::to_string(10 + n++);
        keys->clear();
        ASSERT_TRUE(clipboard->write_text("(earlier)").has_value());
        insertion->submits = 0;
        insertion->profile_restores = 0;
        editor = desktop->add_window({u"Editor", 4242, 4243, 0, true});
        desktop->set_foreground(editor);
        change_prefs([&](prefs::Preferences& p) {
            p.windowsInsertionMode = row.mode;
            p.allowNonTsfInsertionFallback = row.fallback;
        });
        if (row.fault == Typing || row.fault == TypingAndClipboard || row.fault == PasteKeys)
            keys->refuse_event(0, "input blocked");
        if (row.fault == Clipboard || row.fault == TypingAndClipboard) clipboard->inject_failure("write_text", "busy", 1);
        if (row.pipe == Committed) insertion->submit_answer = insertion::ImeSubmitStatus::Committed;
        if (row.pipe == Rejected) insertion->submit_answer = insertion::ImeSubmitStatus::Rejected;
        if (row.pipe == NotReady || row.pipe == NotReadyTargetClosed)
            insertion->submit_answer = std::unexpected(insertion::ImeIpcError::not_ready());
        if (row.pipe == MayHaveCommitted)
            insertion->submit_answer = std::unexpected(insertion::ImeIpcError::timed_out(true));
        insertion->during_submit = nullptr;
        if (row.pipe == NotReadyTargetClosed) insertion->during_submit = [&] { desktop->remove_window(editor); };
        coord->ime_snapshots->with([&](std::vector<ImeSnapshotEntry>& entries) {
            entries.clear();
            if (row.pipe != NoSession)
                entries.push_back({ImeProfileSnapshot("tsf", insertion::PreparedImeSession{insertion::InputProfileSnapshot{}, true}),
                                   session});
        });
        listening_volcengine();
        if (!row.front) desktop->remove_window(editor);
        const std::size_t events_before = app->event_count();

        auto f = end_async();
        ASSERT_TRUE(drive(f).has_value());

        EXPECT_EQ(typed_text(*keys), row.typed);
        auto on_clipboard = clipboard->read_text();
        EXPECT_EQ(on_clipboard.value_or(""), *row.clipboard_text ? row.clipboard_text : "(earlier)");
        auto entries = history_entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0].id, session);
        EXPECT_EQ(entries[0].insert_status, row.status);
        EXPECT_EQ(entries[0].error_code, row.code);
        EXPECT_EQ(entries[0].final_text, "polished text");
        if (row.front && row.mode == WindowsInsertionMode::Tsf && row.pipe != NoSession) {
            EXPECT_EQ(insertion->submits.load(), 1);
            EXPECT_EQ(insertion->profile_restores.load(), 1);
        }
        std::optional<nlohmann::json> done = last_capsule("done", events_before);
        EXPECT_TRUE(done.has_value());
        if (done) {
            EXPECT_EQ((*done)["message"], row.capsule);
            EXPECT_EQ((*done)["insertedChars"], 13);
        }
        EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
        insertion->submit_answer.reset();
    }
}

TEST_F(EndPipelineTest, ContentRequestIsAlwaysPasted) {
    change_prefs([](prefs::Preferences& p) { p.windowsInsertionMode = WindowsInsertionMode::SendInput; });
    TextForInsertion input;
    input.session = session;
    input.text = "generated reply";
    input.transcript = "帮我回复客户";
    input.kind = AiTaskKind::CustomerReply;
    coord->state.with([&](DictationSessionState& s) {
        s.session_id = session;
        s.phase = DictationPhase::Processing;
        s.insertion_target.window = editor;
    });
    ASSERT_TRUE(run_insertion_stage(*coord, input).has_value());
    EXPECT_EQ(typed_text(*keys), "");  // no Unicode typing, only the paste chord
    EXPECT_EQ(clipboard->read_text().value_or(""), "generated reply");
    EXPECT_EQ(history_entries().at(0).insert_status, InsertStatus::PasteSent);
}

TEST_F(EndPipelineTest, PolishTimeoutInsertsTheTranscriptWithPolishFailed) {
    speech->volcengine->final_result = asr::FinalTranscript{"spoken text", 900};
    polish->hold();
    listening_volcengine();
    auto f = end_async();
    ASSERT_TRUE(eventually([&] { return polish->waiting.load(); }));
    // The 75 s limit itself, not a shorter wait of the pipeline that may sleep first.
    ASSERT_TRUE(clock->wait_for_sleeper_with(std::chrono::seconds(75)));
    clock->advance(std::chrono::seconds(74));
    // Not yet: the limit's wait still has its last second to go.
    EXPECT_TRUE(clock->wait_for_sleeper_with(std::chrono::seconds(1)));
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    auto result = drive(f, std::chrono::seconds(1));
    ASSERT_TRUE(result.has_value());

    EXPECT_EQ(typed_text(*keys), "spoken text");
    auto entries = history_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].final_text, "spoken text");
    EXPECT_EQ(entries[0].insert_status, InsertStatus::Inserted);
    EXPECT_EQ(entries[0].error_code, std::optional<std::string>("polishFailed"));
    auto done = last_capsule("done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["message"], "本次处理没完全完成，已先填入识别文字，请检查一下。");
    wait_for_usage_reports();
    std::lock_guard lock(account->mutex);
    EXPECT_TRUE(account->text_meters.empty());  // a failed polish is not reported as usage
}

// The translation road is bounded like the polish: after 75 s the transcript goes in with "polishFailed".
TEST_F(EndPipelineTest, TranslationTimeoutFallsBackToTheTranscript) {
    speech->volcengine->final_result = asr::FinalTranscript{"spoken text", 900};
    change_prefs([](prefs::Preferences& p) { p.translationTargetLanguage = " English "; });
    coord->translation = true;
    polish->hold();
    listening_volcengine();
    auto f = end_async();
    ASSERT_TRUE(eventually([&] { return polish->waiting.load(); }));
    auto result = drive(f, std::chrono::seconds(1));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(polish->translations.load(), 1);
    EXPECT_EQ(typed_text(*keys), "spoken text");
    auto entries = history_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].translation_active);
    EXPECT_EQ(entries[0].error_code, std::optional<std::string>("polishFailed"));
    EXPECT_EQ(entries[0].polish_source, std::nullopt);
}

TEST_F(EndPipelineTest, TranslationKeepsThePolishedSource) {
    change_prefs([](prefs::Preferences& p) { p.translationTargetLanguage = "English"; });
    coord->translation = true;
    listening_volcengine();
    auto f = end_async();
    ASSERT_TRUE(drive(f).has_value());
    EXPECT_EQ(typed_text(*keys), "translated text");
    auto entries = history_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].polish_source, std::optional<std::string>("polished source"));
    wait_for_usage_reports();
    std::lock_guard lock(account->mutex);
    EXPECT_EQ(account->text_meters, std::vector<std::string>{"voice_translate"});
}

TEST_F(EndPipelineTest, CancelWhilePolishingInsertsNothingAndWritesNoHistory) {
    polish->hold();
    listening_volcengine();
    auto f = end_async();
    ASSERT_TRUE(eventually([&] { return polish->waiting.load(); }));
    coord->state.with([](DictationSessionState& s) { s.cancel_requested = true; });
    polish->release();
    auto result = drive(f);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(typed_text(*keys), "");
    EXPECT_EQ(clipboard->read_text().value_or(""), "");
    EXPECT_TRUE(history_entries().empty());
    EXPECT_FALSE(coord->cooldown_until.copy().has_value());
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
}

// The hotkey stops the dictation and the model polishes; the user presses Escape, which reaches the coordinator on
// the same thread as the hotkey's edges, right after the stop. The cancel takes effect while the polish is still
// running: nothing is inserted, no history is written, the capsule says cancelled.
TEST_F(EndPipelineTest, EscapeAfterTheHotkeysStopCancelsWhilePolishing) {
    polish->hold();
    listening_volcengine();
    log::Capture capture;
    std::atomic<bool> cancelled{false};
    // The hotkey thread: the stop press, then the Escape queued behind it.
    std::thread hotkey_thread([&] {
        handle_hotkey_pressed(*coord);
        handle_hotkey_released(*coord);
        // The user sees the capsule polishing and presses Escape.
        (void)eventually([&] { return polish->waiting.load(); });
        cancel_session(*coord);
        cancelled = true;
    });
    const bool polishing = eventually([&] { return polish->waiting.load(); });
    EXPECT_TRUE(polishing) << fmt::format("{}", fmt::join(capture.messages(), "\n"));
    // The polish is held until the Escape has come through: an Escape behind the pipeline never does.
    const bool cancelled_while_polishing = eventually([&] { return cancelled.load(); }, 30s);
    EXPECT_TRUE(cancelled_while_polishing) << "Escape waited behind the end pipeline";
    polish->release();
    hotkey_thread.join();
    ASSERT_TRUE(testsupport::drive_clock_until(*clock, [&] { return !hotkey_edges_waiting(*coord); }, 100ms));
    EXPECT_EQ(typed_text(*keys), "");
    EXPECT_EQ(clipboard->read_text().value_or(""), "");
    EXPECT_TRUE(history_entries().empty());
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
    EXPECT_TRUE(capture.contains("[coord] session cancelled (was Processing)"));
    EXPECT_TRUE(last_capsule("cancelled").has_value());
    // The release that followed the stop ran after the pipeline, in its order.
    const auto m = capture.messages();
    const auto released = std::ranges::find_if(m, [](const std::string& l) { return l.starts_with("[coord] hotkey released"); });
    const auto pressed = std::ranges::find_if(m, [](const std::string& l) { return l.starts_with("[coord] hotkey pressed"); });
    ASSERT_NE(released, m.end());
    ASSERT_NE(pressed, m.end());
    EXPECT_LT(pressed, released);
}

// The pipeline of a session that is no longer the current one (a newer session began while it recognised) drops
// its result: the newer session's phase stays, nothing is typed and no history is written.
TEST_F(EndPipelineTest, AnEndingTouchesOnlyItsOwnSession) {
    speech->volcengine->hold_final = true;
    listening_volcengine();
    auto f = end_async();
    ASSERT_TRUE(eventually([&] { return coord->dictation_phase() == DictationPhase::Processing; }));
    coord->state.with([](DictationSessionState& s) {
        s.session_id = "a-newer-session";
        s.phase = DictationPhase::Starting;
        s.cancel_requested = false;
    });
    speech->volcengine->release_final();
    ASSERT_TRUE(drive(f).has_value());
    const auto now = coord->state.copy();
    EXPECT_EQ(now.session_id, "a-newer-session");
    EXPECT_EQ(now.phase, DictationPhase::Starting);
    EXPECT_EQ(typed_text(*keys), "");
    EXPECT_TRUE(history_entries().empty());
}

TEST_F(EndPipelineTest, RawStyleInsertsTheTranscriptWithoutAModel) {
    ASSERT_TRUE(coord->preferences->update([](prefs::Preferences& p) { p.activeStylePackId = "builtin.raw"; }));
    speech->volcengine->final_result = asr::FinalTranscript{"as spoken", 700};
    listening_volcengine();
    auto f = end_async();
    ASSERT_TRUE(drive(f).has_value());
    EXPECT_EQ(typed_text(*keys), "as spoken");
    EXPECT_EQ(polish->polishes.load(), 0);
    wait_for_usage_reports();
    std::lock_guard lock(account->mutex);
    EXPECT_TRUE(account->text_meters.empty());
}

// Every failure of the recognition ends with its capsule sentence, its result text and one history entry.
TEST_F(EndPipelineTest, RecognitionFailureRoads) {
    struct Row {
        const char* name;
        std::function<OpenedAsrProvider()> provider;
        const char* capsule;
        const char* result;
        const char* code;
    };
    auto volc_error = [&] {
        speech->volcengine = std::make_shared<ScriptedStreamingClient>();
        speech->volcengine->final_result = std::unexpected(asr::AsrError::connect("connection reset"));
        return OpenedAsrProvider(VolcengineProvider{speech->volcengine});
    };
    auto volc_timeout = [&] {
        speech->volcengine = std::make_shared<ScriptedStreamingClient>();
        speech->volcengine->hold_final = true;
        return OpenedAsrProvider(VolcengineProvider{speech->volcengine});
    };
    auto bailian_error = [&] {
        speech->bailian = std::make_shared<ScriptedStreamingClient>();
        speech->bailian->final_result = std::unexpected(asr::AsrError::timeout());
        return OpenedAsrProvider(BailianProvider{speech->bailian});
    };
    auto whisper_error = [&] {
        speech->whisper = [](const WhisperCompatibleSettings&, std::stop_token) -> asr::TranscriptOrError {
            return std::unexpected(std::string("HTTP 500"));
        };
        return OpenedAsrProvider(WhisperCompatibleProvider{"groq", {}});
    };
    auto whisper_timeout = [&] {
        speech->whisper = [](const WhisperCompatibleSettings&, std::stop_token stop) -> asr::TranscriptOrError {
            std::mutex m;
            std::condition_variable_any stopped;
            std::unique_lock lock(m);
            stopped.wait(lock, stop, [] { return false; });
            return std::unexpected(std::string("abandoned"));
        };
        return OpenedAsrProvider(WhisperCompatibleProvider{"groq", {}});
    };
    auto sherpa_error = [&] { return OpenedAsrProvider(SherpaLocalProvider{std::make_shared<FailingLocalSession>()}); };
    auto blank = [&] {
        speech->volcengine = std::make_shared<ScriptedStreamingClient>();
        speech->volcengine->final_result = asr::FinalTranscript{"   ", 400};
        return OpenedAsrProvider(VolcengineProvider{speech->volcengine});
    };
    const Row rows[] = {
        {"volcengine error", volc_error, "语音服务连接失败，请检查网络后再试。", "", "transcribeFailed"},
        {"volcengine time-out", volc_timeout, "识别超时", "global timeout", "transcribeFailed"},
        {"bailian error", bailian_error, "识别失败: 语音识别等待超时", "语音识别等待超时", "transcribeFailed"},
        {"whisper error", whisper_error, "识别失败: HTTP 500", "HTTP 500", "transcribeFailed"},
        {"whisper time-out", whisper_timeout, "识别超时", "whisper global timeout", "transcribeFailed"},
        {"sherpa failure", sherpa_error, "本地识别失败: decoder crashed", "decoder crashed", "transcribeFailed"},
        {"blank transcript", blank, "没有识别到语音", "这段没听清，请靠近麦克风再说一次。", "emptyTranscript"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        session = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4b" + std::to_string(10 + n++);
        const std::size_t before = history_entries().size();
        const std::size_t events_before = app->event_count();
        listening(row.provider());
        auto f = end_async();
        auto result = drive(f, std::chrono::seconds(1));
        ASSERT_FALSE(result.has_value());
        if (std::string(row.name) == "volcengine error") {
            // The service's own text of the error, whatever its wording, is the result.
            EXPECT_EQ(result.error(), asr::asr_error_message(asr::AsrError::connect("connection reset")));
        } else if (std::string(row.name) == "bailian error") {
            EXPECT_EQ(result.error(), asr::asr_error_message(asr::AsrError::timeout()));
        } else {
            EXPECT_EQ(result.error(), row.result);
        }
        auto entries = history_entries();
        ASSERT_EQ(entries.size(), before + 1);
        EXPECT_EQ(entries[0].id, session);
        EXPECT_EQ(entries[0].insert_status, InsertStatus::Failed);
        EXPECT_EQ(entries[0].error_code, std::optional<std::string>(row.code));
        EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
        EXPECT_FALSE(coord->cooldown_until.copy().has_value());
        std::optional<nlohmann::json> error = last_capsule("error", events_before);
        EXPECT_TRUE(error.has_value());
        if (error) {
            if (std::string(row.name) == "bailian error")
                EXPECT_EQ((*error)["message"], "识别失败: " + asr::asr_error_message(asr::AsrError::timeout()));
            else
                EXPECT_EQ((*error)["message"], row.capsule);
        }
    }
    EXPECT_EQ(typed_text(*keys), "");
}

TEST_F(EndPipelineTest, EndingsWithoutOutput) {
    // A cancel that already took the speech session: nothing to recognise.
    listening_volcengine();
    (void)coord->speech_session.clear();
    EXPECT_TRUE(end_dictation_session(*coord).has_value());
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);

    // A cancel while the final result was awaited: the transcript is dropped and the target forgotten.
    listening_volcengine();
    coord->state.with([](DictationSessionState& s) { s.cancel_requested = true; });
    auto f = end_async();
    ASSERT_TRUE(drive(f).has_value());
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
    EXPECT_FALSE(coord->state.with([](DictationSessionState& s) { return s.insertion_target.captured(); }));
    EXPECT_TRUE(history_entries().empty());
    EXPECT_EQ(typed_text(*keys), "");
    EXPECT_FALSE(coord->cooldown_until.copy().has_value());
}

// A spoken memo is saved instead of inserted; a memo that cannot be saved ends with the save failure.
TEST_F(EndPipelineTest, SpokenMemoReplacesInsertion) {
    speech->volcengine->final_result = asr::FinalTranscript{"帮我记一下：客户怕疼。", 900};
    listening_volcengine();
    auto f = end_async();
    ASSERT_TRUE(drive(f).has_value());
    ASSERT_EQ(medical->memos.size(), 1u);
    EXPECT_EQ(medical->memos[0].content, "客户怕疼");
    EXPECT_EQ(medical->memos[0].source_text, "帮我记一下：客户怕疼。");
    auto done = last_capsule("done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["message"], "已保存备忘：客户怕疼");
    EXPECT_EQ(typed_text(*keys), "");
    EXPECT_TRUE(history_entries().empty());
    EXPECT_EQ(polish->polishes.load(), 0);
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);

    medical->refuse = "磁盘已满";
    speech->volcengine = std::make_shared<ScriptedStreamingClient>();
    speech->volcengine->final_result = asr::FinalTranscript{"帮我记一下：明早复诊。", 900};
    const std::size_t before = app->event_count();
    listening_volcengine();
    auto g = end_async();
    auto result = drive(g);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "保存备忘失败：磁盘已满");
    auto error = last_capsule("error", before);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["message"], "保存备忘失败：磁盘已满");
    EXPECT_TRUE(history_entries().empty());
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
}

TEST_F(EndPipelineTest, LocalEngineFailureAfterCancelEndsQuietly) {
    listening(SherpaLocalProvider{std::make_shared<FailingLocalSession>()});
    coord->state.with([](DictationSessionState& s) { s.cancel_requested = true; });
    auto f = end_async();
    ASSERT_TRUE(drive(f).has_value());
    EXPECT_TRUE(history_entries().empty());
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
}

class ArchivedRecordingTest : public EndPipelineTest {
protected:
    std::atomic<int> whisper_calls{0};
    std::vector<std::string> whisper_answers;

    void SetUp() override {
        EndPipelineTest::SetUp();
        // The dictation's own recognizer fails; the re-transcription goes through the active provider.
        speech->volcengine->final_result = std::unexpected(asr::AsrError::no_final_result());
        set_credentials(std::string("groq"), {{creds::CredentialKey::AsrApiKey, "gsk"}});
        speech->whisper = [this](const WhisperCompatibleSettings& s, std::stop_token) -> asr::TranscriptOrError {
            const int i = whisper_calls++;
            EXPECT_EQ(s.audio->bytes().size(), 3200u);  // the samples after the 44-byte header
            if (i >= static_cast<int>(whisper_answers.size())) return std::unexpected(std::string("HTTP 503"));
            if (whisper_answers[i] == "<fail>") return std::unexpected(std::string("HTTP 502"));
            return asr::FinalTranscript{whisper_answers[i], 0};
        };
        auto path = coord->services().shell->recording_path(session);
        ASSERT_TRUE(path.has_value());
        std::ofstream out(*path, std::ios::binary);
        out << std::string(44, 'H') << std::string(3200, '\x01');
        coord->recording_archive = true;
    }
};

TEST_F(ArchivedRecordingTest, SecondSilentRetryRecoversTheDictation) {
    whisper_answers = {"<fail>", "retried text"};
    listening_volcengine();
    auto f = end_async();
    ASSERT_TRUE(drive(f).has_value());
    EXPECT_EQ(whisper_calls.load(), 2);
    EXPECT_EQ(typed_text(*keys), "polished text");
    auto entries = history_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].raw_transcript, "retried text");
    EXPECT_EQ(entries[0].duration_ms, std::optional<std::uint64_t>(100));  // 3200 bytes / 32
    // Success removes the archived recording (recordAudioForDebug is off).
    EXPECT_FALSE(std::filesystem::exists(*coord->services().shell->recording_path(session)));
    EXPECT_EQ(entries[0].has_audio_recording, std::optional<bool>(false));
}

TEST_F(ArchivedRecordingTest, BlankRetryStopsRetryingAndTheFailureStands) {
    whisper_answers = {"  "};
    listening_volcengine();
    auto f = end_async();
    auto result = drive(f);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(whisper_calls.load(), 1);
    auto entries = history_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].error_code, std::optional<std::string>("transcribeFailed"));
    EXPECT_EQ(entries[0].has_audio_recording, std::optional<bool>(true));
}

TEST_F(ArchivedRecordingTest, DebugRecordingIsKeptAfterSuccess) {
    change_prefs([](prefs::Preferences& p) { p.recordAudioForDebug = true; });
    speech->volcengine->final_result = asr::FinalTranscript{"spoken text", 900};
    listening_volcengine();
    auto f = end_async();
    ASSERT_TRUE(drive(f).has_value());
    EXPECT_TRUE(std::filesystem::exists(*coord->services().shell->recording_path(session)));
    EXPECT_EQ(history_entries().at(0).has_audio_recording, std::optional<bool>(true));
}

TEST(FinalRecognition, WhisperLimitGrowsWithLongRecordings) {
    EXPECT_EQ(whisper_limit_seconds(0), 30u);
    EXPECT_EQ(whisper_limit_seconds(10), 30u);
    EXPECT_EQ(whisper_limit_seconds(20), 30u);
    EXPECT_EQ(whisper_limit_seconds(20.2), 31u);
    EXPECT_EQ(whisper_limit_seconds(60), 50u);
    EXPECT_EQ(whisper_limit_seconds(61.2), 51u);
    EXPECT_EQ(whisper_limit_seconds(1e30), UINT64_MAX);
}

TEST(TextRoads, LiveTypedTextMakesTheDictationSpoken) {
    using prefs::PolishMode;
    struct Row {
        AiTaskKind kind;
        bool translation, streaming;
        PolishMode mode;
        bool live;
        TextRoad road;
    };
    const Row rows[] = {
        {AiTaskKind::CustomerReply, false, false, PolishMode::Raw, false, TextRoad::Generation},
        {AiTaskKind::CustomerReply, false, false, PolishMode::Raw, true, TextRoad::AsSpoken},
        {AiTaskKind::SocialNote, true, false, PolishMode::Raw, false, TextRoad::Translation},
        {AiTaskKind::None, true, false, PolishMode::Raw, true, TextRoad::AsSpoken},
        {AiTaskKind::None, false, true, PolishMode::Light, false, TextRoad::Streaming},
        {AiTaskKind::None, false, false, PolishMode::Light, false, TextRoad::Polish},
        {AiTaskKind::None, false, false, PolishMode::Raw, false, TextRoad::AsSpoken},
    };
    for (const Row& r : rows)
        EXPECT_EQ(choose_text_road(r.kind, r.translation, r.streaming, r.mode, r.live), r.road)
            << static_cast<int>(r.kind) << r.translation << r.streaming << static_cast<int>(r.mode) << r.live;
}

// The polish of a dictation against a model service that takes the request and never answers.
class StalledPolishTest : public EndPipelineTest {
protected:
    testsupport::SilentPeer model;
    void SetUp() override {
        polish::FlowContext flow;
        flow.providers.active_llm_provider_id = [] { return std::string("deepseek"); };
        flow.providers.wechat_reply_llm_config =
            [this](bool) -> std::expected<std::variant<polish::LlmSettings, polish::CodexSettings>, std::string> {
            polish::LlmSettings l;
            l.provider_id = "deepseek";
            l.base_url = model.base() + "/v1";
            l.api_key = "sk-test";
            l.model = "deepseek-chat";
            l.timeout_secs = 30;
            return polish::shared_llm_client_for_endpoint(std::move(l));
        };
        model_polish = std::make_shared<polish::LlmPolishServices>(flow);
        EndPipelineTest::SetUp();
        set_credentials("volcengine", {{creds::CredentialKey::VolcengineAppKey, "app"},
                                       {creds::CredentialKey::VolcengineAccessKey, "access"}});
    }
};

// A cancel while the model is asked ends the request within a moment (the service sees its connection close), the
// dictation leaves Processing at once, and the next start starts a dictation.
TEST_F(StalledPolishTest, ACancelDuringThePolishEndsItsRequestAndTheNextStartWorks) {
    speech->volcengine->final_result = asr::FinalTranscript{"spoken text", 1500};
    listening_volcengine();
    auto f = end_async();
    ASSERT_TRUE(model.wait_for_talking(1, 10s)) << "the polish never reached the model service";
    ASSERT_EQ(coord->dictation_phase(), DictationPhase::Processing);
    coord->cancel_dictation();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the dictation waited for the model after the cancel";
    EXPECT_TRUE(f.f.get().has_value());
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
    EXPECT_TRUE(model.wait_for_closed(1, 5s)) << "the polish request stayed open after the cancel";
    EXPECT_EQ(typed_text(*keys), "");

    speech->volcengine = std::make_shared<ScriptedStreamingClient>();
    clock->advance(1s);  // past the cancel's cooldown
    EXPECT_EQ(coord->start_dictation(), TextStatus{});
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Listening);
    coord->cancel_dictation();
}

}  // namespace
}  // namespace qm::coord::testing
