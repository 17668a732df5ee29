#include <future>

#include "coordinator/asr_wiring/readiness.hpp"
#include "coordinator/dictation/begin.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "coordinator/remote_input/remote_input.hpp"
#include "coordinator/resources/recording_resources.hpp"
#include "support/session_slots.hpp"
#include "support/coordinator_fixture.hpp"

namespace qm::coord::testing {
namespace {

using creds::CredentialKey;

// The account check as the test scripts it: it refuses with a text, or holds its first call until released.
class GateAccount final : public account::AccountServices {
public:
    std::optional<std::string> refusal;
    bool hold_first = false;
    std::atomic<int> calls{0};
    std::atomic<bool> holding{false};
    // What the check knows without asking the service (nothing unless set), and the threads each check ran on.
    std::optional<TextStatus> known;
    std::thread::id known_on, asked_on;

    std::optional<TextStatus> dictation_check_without_asking() override {
        known_on = std::this_thread::get_id();
        return known;
    }
    std::expected<void, std::string> verify_commercial_session(std::string_view feature) override {
        asked_on = std::this_thread::get_id();
        EXPECT_EQ(feature, "dictation");
        if (++calls == 1 && hold_first) {
            std::unique_lock lock(mutex_);
            holding = true;
            released_cv_.wait(lock, [&] { return released_; });
            holding = false;
        }
        if (refusal) return std::unexpected(*refusal);
        return {};
    }
    std::expected<void, std::string> meter_text_usage(std::string_view, std::string_view, std::uint64_t,
                                                      std::uint64_t) override {
        return {};
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
};

std::vector<std::uint8_t> chunk(std::uint8_t value, std::size_t size = 320) {
    return std::vector<std::uint8_t>(size, value);
}

// Everything the recognizer received, in order.
std::vector<std::uint8_t> received(const RecordingSink& sink) {
    std::vector<std::uint8_t> out;
    for (const auto& c : sink.all()) out.insert(out.end(), c.begin(), c.end());
    return out;
}
std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> chunks) {
    std::vector<std::uint8_t> out;
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

class BeginTest : public CoordinatorTest {
protected:
    std::shared_ptr<GateAccount> account = std::make_shared<GateAccount>();
    std::shared_ptr<RecordingsShell> shell = std::make_shared<RecordingsShell>();
    std::function<bool()> mic_denied = [] { return false; };

    CoordinatorServices begin_services() {
        auto s = services();
        s.account = account;
        s.shell = shell;
        s.microphone_consent_denied = [this] { return mic_denied(); };
        return s;
    }
    void SetUp() override {
        CoordinatorTest::SetUp();
        make_coordinator(begin_services());
        change_prefs([](prefs::Preferences& p) { p.muteDuringRecording = true; });
        volcengine_ready("volcengine");
    }
    void volcengine_ready(std::string provider) {
        set_credentials(std::move(provider), {{CredentialKey::VolcengineAppKey, "1234567890"},
                                              {CredentialKey::VolcengineAccessKey, "ak"},
                                              {CredentialKey::AsrApiKey, "k"}});
    }
    std::future<std::expected<void, std::string>> begin_on_thread() {
        return std::async(std::launch::async, [this] { return begin_dictation_session(*coord); });
    }
    SessionId current() { return coord->state.copy().session_id; }
    // What cancel does to a session that is starting: flags it, stops its recorder and recognizer, back to Idle.
    void cancel_now() {
        const SessionId session = coord->state.with([](DictationSessionState& s) {
            s.cancel_requested = true;
            s.phase = DictationPhase::Idle;
            return s.session_id;
        });
        stop_session_recorder(*coord, session);
    }
    std::uint32_t mute_holders() { return coord->output_mute.copy().holders(); }
};

// A press that finds the session verified a short while ago (or one that cannot be used) has its answer on the
// begin's own thread: nothing is handed to a worker. Only a check that asks the service goes to one.
TEST_F(BeginTest, AnAccountCheckKnownWithoutAskingIsMadeWithoutAHandOff) {
    account->known = TextStatus{};
    ASSERT_TRUE(begin_dictation_session(*coord).has_value());
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Listening);
    EXPECT_EQ(account->known_on, std::this_thread::get_id());
    EXPECT_EQ(account->calls.load(), 0) << "the check went to a worker";
    coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Idle; });
    stop_session_recorder(*coord, current());

    account->known = TextStatus(std::unexpected(std::string("请先登录账号后再使用此功能。")));
    EXPECT_EQ(begin_dictation_session(*coord), TextStatus(std::unexpected(std::string("请先登录账号后再使用此功能。"))));
    EXPECT_EQ(account->calls.load(), 0);
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);

    account->known.reset();
    speech->volcengine = std::make_shared<ScriptedStreamingClient>();
    const auto asked = begin_dictation_session(*coord);
    ASSERT_TRUE(asked.has_value()) << asked.error();
    EXPECT_EQ(account->calls.load(), 1);
    EXPECT_NE(account->asked_on, std::this_thread::get_id());
    coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Idle; });
    stop_session_recorder(*coord, current());
}

TEST_F(BeginTest, StopDuringSlowVolcengineConnectTakesEffectAtListeningWithDeferredAudioFirst) {
    log::Capture capture;
    speech->volcengine->hold_connect = true;
    auto begun = begin_on_thread();
    ASSERT_TRUE(eventually([&] { return speech->volcengine->connecting.load(); }));
    ASSERT_EQ(recorders->count(), 1u);
    const auto start = recorders->last();
    EXPECT_EQ(coord->last_capsule_state.copy(), std::optional<CapsuleState>(CapsuleState::Recording));
    EXPECT_TRUE(capture.contains("[coord] recorder started (asr=volcengine, phase=Starting)"));

    // Speech captured while connecting waits; then the stop edge arrives: it is queued and the microphone stops.
    start.sink->push(chunk(1));
    start.sink->push(chunk(2));
    coord->state.with([](DictationSessionState& s) { s.pending_stop = true; });
    stop_recorder_while_connecting(*coord);
    EXPECT_EQ(start.recorder->stops.load(), 1);
    EXPECT_EQ(coord->last_capsule_state.copy(), std::optional<CapsuleState>(CapsuleState::Transcribing));
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Starting);
    EXPECT_TRUE(speech->volcengine->recorded->all().empty());

    speech->volcengine->release_connect();
    ASSERT_TRUE(begun.get().has_value());
    EXPECT_EQ(received(*speech->volcengine->recorded), joined({chunk(1), chunk(2)}));
    const auto messages = capture.messages();
    auto at = [&](std::string_view text) {
        return std::find_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; }) -
               messages.begin();
    };
    const auto connected = at("[perf] ASR connected session=" + current() + " connect_ms=0 deferred_audio_bytes=640");
    const auto started = at("[coord] session started");
    const auto applied = at("[coord] applying pending_stop edge → end_session immediately");
    ASSERT_LT(applied, static_cast<long>(messages.size())) << ::testing::PrintToString(messages);
    EXPECT_LT(connected, started);
    EXPECT_LT(started, applied);
    EXPECT_FALSE(coord->state.copy().pending_stop);
}

TEST_F(BeginTest, VolcengineBeginLeavesAListeningSessionWithItsSlots) {
    log::Capture capture;
    coord->translation.store(true);
    const auto editor = desktop->add_window({u"报告.docx - 编辑器", 4242, 7, 0, true});
    desktop->set_foreground(editor);
    speech->volcengine->hold_connect = true;
    auto begun = begin_on_thread();
    ASSERT_TRUE(eventually([&] { return speech->volcengine->connecting.load(); }));
    const auto start = recorders->last();
    start.sink->push(chunk(1));
    speech->volcengine->release_connect();
    ASSERT_TRUE(begun.get().has_value());
    start.sink->push(chunk(2));  // after the connection, straight through, behind the deferred audio

    EXPECT_EQ(received(*speech->volcengine->recorded), joined({chunk(1), chunk(2)}));
    const auto state = coord->state.copy();
    EXPECT_EQ(state.phase, DictationPhase::Listening);
    EXPECT_EQ(state.insertion_target.window, std::optional<platform::NativeWindow>(editor));
    EXPECT_EQ(state.front_window_title, std::optional<std::string>("报告.docx - 编辑器"));
    EXPECT_TRUE(capture.contains("[coord] front_app captured: 报告.docx - 编辑器"));
    EXPECT_FALSE(coord->translation.load());
    EXPECT_EQ(coord->session_recorder.session(), state.session_id);
    EXPECT_EQ(coord->speech_session.session(), state.session_id);
    const auto speech_entry = coord->speech_session.copy_if(state.session_id);
    ASSERT_TRUE(speech_entry.has_value());
    EXPECT_EQ(asr_session_kind(*speech_entry), AsrSessionKind::VolcengineStreaming);
    EXPECT_EQ(mute_holders(), 1u);
    EXPECT_TRUE(speakers->muted());
    // The recordings folder of this shell is not writable: the dictation runs without an archive.
    EXPECT_EQ(start.archive, std::nullopt);
    EXPECT_FALSE(coord->recording_archive.load());
    EXPECT_TRUE(eventually([&] { return shell->prunes.load() == 1; }));

    // A second begin while this one listens changes nothing.
    ASSERT_TRUE(begin_dictation_session(*coord).has_value());
    EXPECT_EQ(coord->state.copy().session_id, state.session_id);
    EXPECT_EQ(recorders->count(), 1u);
}

// A stop queued before the microphone opened: the recorder starts and stops again at once, the capsule goes from
// "recording" to "transcribing", and the session still reaches Listening before the end runs.
TEST_F(BeginTest, StopQueuedBeforeTheRecorderStartsStopsItAtOnce) {
    log::Capture capture;
    account->hold_first = true;
    auto begun = begin_on_thread();
    ASSERT_TRUE(eventually([&] { return account->holding.load(); }));
    coord->state.with([](DictationSessionState& s) { s.pending_stop = true; });
    account->release();
    ASSERT_TRUE(begun.get().has_value());
    ASSERT_EQ(recorders->count(), 1u);
    EXPECT_EQ(recorders->last().recorder->stops.load(), 1);
    EXPECT_EQ(coord->session_recorder.session(), std::nullopt);
    const auto messages = capture.messages();
    const std::vector<std::string> expected = {
        "[coord] stopped recorder while ASR is still connecting",
        "[coord] recorder started (asr=volcengine, phase=Starting)",
        "[coord] session started",
        "[coord] applying pending_stop edge → end_session immediately",
    };
    auto pos = messages.begin();
    for (const auto& line : expected) {
        pos = std::find(pos, messages.end(), line);
        EXPECT_NE(pos, messages.end()) << line << " in " << ::testing::PrintToString(messages);
    }
}

// A phone that speaks and stops at once: its audio comes while the start-up still waits for the account, then its
// stop. Everything it sent before the stop reaches the recognizer, nothing it sends after, the microphone never
// opens, and the dictation ends once it listens.
TEST_F(BeginTest, APhonesQuickStopTranscribesWhatItSentWhileTheStartWaited) {
    log::Capture capture;
    account->hold_first = true;
    speech->volcengine->hold_connect = true;
    constexpr std::uint64_t kPhone = 7;
    auto begun = std::async(std::launch::async, [this] { return begin_dictation_session(*coord, kPhone); });
    ASSERT_TRUE(eventually([&] { return account->holding.load(); }));
    const auto phone = coord->remote_input()->audio();
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->phone(), kPhone);
    phone->push(chunk(1));
    phone->push(chunk(2));
    remote_input_services(*coord).dictation->stop();
    EXPECT_TRUE(capture.contains("[coord] remote stop during Starting — queued"));

    account->release();
    ASSERT_TRUE(eventually([&] { return speech->volcengine->connecting.load(); }));
    phone->push(chunk(3));  // after the stop
    EXPECT_EQ(coord->last_capsule_state.copy(), std::optional<CapsuleState>(CapsuleState::Transcribing));
    speech->volcengine->release_connect();
    ASSERT_TRUE(begun.get().has_value());
    EXPECT_EQ(received(*speech->volcengine->recorded), joined({chunk(1), chunk(2)}));
    EXPECT_EQ(recorders->count(), 0u);
    const auto messages = capture.messages();
    const std::vector<std::string> expected = {
        "[coord] stopped recorder while ASR is still connecting",
        "[coord] phone audio attached (asr=volcengine, phase=Starting)",
        "[perf] ASR connected session=" + current() + " connect_ms=0 deferred_audio_bytes=640",
        "[coord] applying pending_stop edge → end_session immediately",
    };
    auto pos = messages.begin();
    for (const auto& line : expected) {
        pos = std::find(pos, messages.end(), line);
        EXPECT_NE(pos, messages.end()) << line << " in " << ::testing::PrintToString(messages);
    }
}

// A phone's dictation leaves the speakers alone: while a spoken question holds their mute, the dictation's stop or
// cancel does not give them back; the question's own end does.
TEST_F(BeginTest, APhonesDictationEndingLeavesTheQuestionsMute) {
    constexpr std::uint64_t kPhone = 7;
    const std::pair<const char*, std::function<void()>> ends[] = {
        {"a phone's stop", [this] { remote_input_services(*coord).dictation->stop(); }},
        {"a phone's cancel", [this] { remote_input_services(*coord).dictation->cancel(); }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        acquire_output_mute(*coord, kOwnerQa);
        ASSERT_TRUE(speakers->muted());
        ASSERT_TRUE(begin_dictation_session(*coord, kPhone).has_value());
        ASSERT_EQ(coord->dictation_phase(), DictationPhase::Listening);
        end();
        EXPECT_NE(coord->dictation_phase(), DictationPhase::Listening);
        EXPECT_EQ(recorders->count(), 0u);
        EXPECT_TRUE(speakers->muted());
        EXPECT_EQ(mute_holders(), 1u);
        release_output_mute_holder(*coord, kOwnerQa);
        EXPECT_FALSE(speakers->muted());
        ASSERT_TRUE(eventually([&] { return coord->dictation_phase() == DictationPhase::Idle; }));
        // The next begin comes after the cool-down of the cancel.
        advance(2000ms);
    }
}

TEST_F(BeginTest, ArchiveOfTheRecordingIsNamedAfterTheSession) {
    shell->folder = dir.path() / "recordings";
    speech->volcengine->hold_connect = false;
    ASSERT_TRUE(begin_dictation_session(*coord).has_value());
    EXPECT_EQ(recorders->last().archive, std::optional<std::filesystem::path>(shell->folder / (current() + ".wav")));
    EXPECT_TRUE(coord->recording_archive.load());
}

// A cancel and a new press while the first session still connects: when the first connect ends, its start-up is
// stale and leaves the second session, its recorder and its recognizer alone.
TEST_F(BeginTest, CancelAndNewPressDuringPendingConnectLeaveTheNewSessionUntouched) {
    for (const bool cancel_closes_first : {true, false}) {
        SCOPED_TRACE(cancel_closes_first ? "cancel closed the first session" : "first session connects late");
        log::Capture capture;
        auto first_client = std::make_shared<ScriptedStreamingClient>();
        first_client->hold_connect = true;
        first_client->close_releases_connect = false;  // the connect ends only after the new press
        speech->volcengine = first_client;
        auto first = begin_on_thread();
        ASSERT_TRUE(eventually([&] { return first_client->connecting.load(); }));
        const SessionId first_session = current();
        const auto first_start = recorders->last();

        if (cancel_closes_first) {
            cancel_now();
        } else {
            // Cancelled without taking the first session's slots (they are left for the new session to displace).
            coord->state.with([](DictationSessionState& s) {
                s.cancel_requested = true;
                s.phase = DictationPhase::Idle;
            });
        }
        auto second_client = std::make_shared<ScriptedStreamingClient>();
        speech->volcengine = second_client;
        ASSERT_TRUE(begin_dictation_session(*coord).has_value());
        const SessionId second_session = current();
        ASSERT_NE(second_session, first_session);
        ASSERT_EQ(coord->dictation_phase(), DictationPhase::Listening);
        const auto second_start = recorders->last();

        first_client->release_connect();
        ASSERT_TRUE(first.get().has_value());

        EXPECT_EQ(coord->dictation_phase(), DictationPhase::Listening);
        EXPECT_EQ(current(), second_session);
        EXPECT_EQ(second_start.recorder->stops.load(), 0);
        EXPECT_EQ(second_client->closes.load(), 0);
        EXPECT_EQ(first_start.recorder->stops.load(), 1);
        EXPECT_GE(first_client->closes.load(), 1);
        EXPECT_EQ(coord->session_recorder.session(), second_session);
        EXPECT_EQ(coord->speech_session.session(), second_session);
        EXPECT_EQ(mute_holders(), 1u);
        EXPECT_TRUE(capture.contains(cancel_closes_first
                                         ? "[coord] stale ASR open_session error from session " + first_session
                                         : "[coord] stale ASR open_session continuation from session " + first_session));

        // End the second session for the next round.
        coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Idle; });
        stop_session_recorder(*coord, second_session);
        EXPECT_TRUE(eventually([&] { return mute_holders() == 0u; }));
    }
}

// A begin cancelled while its account check waits must not start a microphone or store a recognizer once the
// check answers, even when a newer dictation is running by then.
TEST_F(BeginTest, CancelledBeginWaitingForTheAccountStartsNothing) {
    log::Capture capture;
    account->hold_first = true;
    auto first = begin_on_thread();
    ASSERT_TRUE(eventually([&] { return account->holding.load(); }));
    const SessionId first_session = current();
    cancel_now();
    ASSERT_TRUE(begin_dictation_session(*coord).has_value());
    const SessionId second_session = current();
    ASSERT_EQ(recorders->count(), 1u);

    account->release();
    ASSERT_TRUE(first.get().has_value());
    EXPECT_EQ(recorders->count(), 1u);
    EXPECT_EQ(recorders->last().recorder->stops.load(), 0);
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Listening);
    EXPECT_EQ(coord->session_recorder.session(), second_session);
    EXPECT_EQ(coord->speech_session.session(), second_session);
    EXPECT_TRUE(capture.contains("[coord] stale dictation start-up of session " + first_session));
    EXPECT_EQ(mute_holders(), 1u);

    // Cancelled without a newer session: the start-up ends quietly and the phase stays Idle.
    coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Idle; });
    stop_session_recorder(*coord, second_session);
}

TEST_F(BeginTest, CancelWhileConnectingEndsTheBeginQuietly) {
    log::Capture capture;
    speech->volcengine->hold_connect = true;
    auto begun = begin_on_thread();
    ASSERT_TRUE(eventually([&] { return speech->volcengine->connecting.load(); }));
    coord->state.with([](DictationSessionState& s) { s.cancel_requested = true; });
    coord->last_capsule_state.set(CapsuleState::Cancelled);
    speech->volcengine->release_connect();
    ASSERT_TRUE(begun.get().has_value());
    EXPECT_TRUE(capture.contains("[coord] cancel raced during ASR open_session — aborting begin"));
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
    EXPECT_EQ(coord->last_capsule_state.copy(), std::optional<CapsuleState>(CapsuleState::Cancelled));
    EXPECT_EQ(recorders->last().recorder->stops.load(), 1);
    EXPECT_EQ(coord->session_recorder.session(), std::nullopt);
    EXPECT_FALSE(coord->speech_session.session().has_value());
    EXPECT_TRUE(eventually([&] { return mute_holders() == 0u; }));
}

TEST_F(BeginTest, ProviderTable) {
    struct Case {
        std::string provider;
        AsrSessionKind kind;
        std::function<void(const OpenedAsrProvider&)> check;
    };
    change_prefs([](prefs::Preferences& p) {
        p.sherpaOnnxModel = "no-such-model";
        p.sherpaOnnxLanguageHint = "   ";
        p.foundryLocalAsrModel = "whisper-huge";
        p.foundryLocalAsrLanguageHint = " yue ";
    });
    const Case cases[] = {
        {"zhipu", AsrSessionKind::WhisperCompatibleBatch,
         [](const OpenedAsrProvider& p) {
             const auto& w = std::get<WhisperCompatibleProvider>(p);
             EXPECT_EQ(w.settings.chunk_limit_ms, std::optional<std::uint32_t>(30000));
             EXPECT_FALSE(w.settings.verbose);
         }},
        {"groq", AsrSessionKind::WhisperCompatibleBatch,
         [](const OpenedAsrProvider& p) {
             const auto& w = std::get<WhisperCompatibleProvider>(p);
             EXPECT_EQ(w.settings.chunk_limit_ms, std::nullopt);
             EXPECT_TRUE(w.settings.verbose);
         }},
        {"volcengine", AsrSessionKind::VolcengineStreaming, nullptr},
        {"my-own-asr", AsrSessionKind::VolcengineStreaming, nullptr},
        {"xiaomi-mimo-asr", AsrSessionKind::MimoBatch, nullptr},
        {"bailian", AsrSessionKind::BailianStreaming, nullptr},
        {"sherpa-onnx-local", AsrSessionKind::SherpaOnnxStreaming,
         [this](const OpenedAsrProvider&) {
             EXPECT_EQ(speech->sherpa_alias, "sense-voice-small-zh");
             EXPECT_EQ(speech->sherpa_language, std::nullopt);
         }},
        {"foundry-local-whisper", AsrSessionKind::FoundryLocalWhisper,
         [](const OpenedAsrProvider& p) {
             const auto& f = std::get<FoundryLocalProvider>(p).provider;
             EXPECT_EQ(f.model_alias, "whisper-small");
             EXPECT_EQ(f.language, std::optional<std::string>("yue"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        volcengine_ready(c.provider);
        speech->volcengine = std::make_shared<ScriptedStreamingClient>();
        speech->bailian = std::make_shared<ScriptedStreamingClient>();
        ASSERT_TRUE(begin_dictation_session(*coord).has_value());
        EXPECT_EQ(coord->dictation_phase(), DictationPhase::Listening);
        const auto entry = coord->speech_session.copy_if(coord->state.copy().session_id);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(asr_session_kind(*entry), c.kind);
        if (c.check) c.check(*entry);
        // Batch and local sessions take the recorder's audio themselves, streaming ones through the pending buffer
        // that now forwards to the connected client.
        recorders->last().sink->push(chunk(9));
        if (c.kind == AsrSessionKind::VolcengineStreaming)
            EXPECT_EQ(speech->volcengine->recorded->all().size(), 1u);
        else if (c.kind == AsrSessionKind::BailianStreaming)
            EXPECT_EQ(speech->bailian->recorded->all().size(), 1u);
        else
            EXPECT_EQ(recorders->last().sink, provider_sink(*entry));

        coord->state.with([](DictationSessionState& s) { s.phase = DictationPhase::Idle; });
        stop_session_recorder(*coord, current());
    }
}

TEST_F(BeginTest, RecorderStartFailureUndoesTheStartUp) {
    log::Capture capture;
    recorders->failure = recording::RecorderError{recording::RecorderError::Kind::PermissionDenied, {}};
    const auto result = begin_dictation_session(*coord);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), recording::kMicrophoneDeniedText);
    EXPECT_TRUE(capture.contains("[coord] recorder start failed: microphone permission denied"));
    EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
    EXPECT_EQ(coord->last_capsule_state.copy(), std::optional<CapsuleState>(CapsuleState::Error));
    EXPECT_FALSE(coord->speech_session.session().has_value());
    EXPECT_GE(speech->volcengine->closes.load(), 1);
    EXPECT_TRUE(eventually([&] { return mute_holders() == 0u; }));
    EXPECT_FALSE(speakers->muted());
    EXPECT_FALSE(speech->volcengine->connecting.load());
}

// The gates, with what the user sees: the capsule's error text, whether it returns to idle, and no microphone.
using BeginGateTest = WithRunningApp<BeginTest>;

TEST_F(BeginGateTest, GateFailuresShowTheirTextAndReturnToIdle) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string text;
        std::string log;
        bool idles;
    };
    const Case cases[] = {
        {"account", [&] { account->refusal = "请先登录青禾账号"; }, "请先登录青禾账号",
         "[commercial] dictation gate failed: 请先登录青禾账号", true},
        {"speech provider",
         [&] {
             account->refusal.reset();
             set_credentials(std::string("volcengine"), {{CredentialKey::VolcengineAccessKey, std::nullopt}});
         },
         "请先在设置中填写火山引擎 ASR App Key 和 Access Key",
         "[coord] ASR credential gate failed: 请先在设置中填写火山引擎 ASR App Key 和 Access Key", false},
        {"microphone",
         [&] {
             volcengine_ready("volcengine");
             mic_denied = [] { return true; };
         },
         "需要麦克风权限，当前状态: Denied", "[coord] microphone permission gate failed: 需要麦克风权限，当前状态: Denied",
         true},
        // Foundry Local needs no key, but a build without its engine says so before the user speaks.
        {"local engine missing",
         [&] {
             mic_denied = [] { return false; };
             volcengine_ready("foundry-local-whisper");
             speech->foundry_ready = false;
         },
         "此版本没有 Foundry Local 本地识别引擎，请在设置中选择其他语音识别服务",
         "[coord] local ASR engine gate failed: 此版本没有 Foundry Local 本地识别引擎，请在设置中选择其他语音识别服务",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        c.arrange();
        const std::size_t before = app->payloads_to("capsule").size();
        const auto result = begin_dictation_session(*coord);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.text);
        EXPECT_TRUE(capture.contains(c.log));
        EXPECT_EQ(coord->dictation_phase(), DictationPhase::Idle);
        EXPECT_EQ(recorders->count(), 0u);
        EXPECT_TRUE(speakers->set_calls().empty());
        const auto states = app->payloads_to("capsule");
        ASSERT_EQ(states.size(), before + 1);
        EXPECT_EQ(states.back(),
                  R"({"state":"error","level":0.0,"elapsedMs":0,"message":")" + c.text +
                      R"(","insertedChars":null,"translation":false,"operating":false})");
        advance(2000ms);
        // Every job due by now has run and what it sent has been delivered: an idle not seen then never comes.
        EXPECT_TRUE(coord->timers().wait_idle(30s));
        app->drain_main_thread();
        const auto now = app->payloads_to("capsule");
        const bool idled = std::any_of(now.begin() + static_cast<long>(before), now.end(), [](const std::string& p) {
            return p.find(R"("state":"idle")") != std::string::npos;
        });
        EXPECT_EQ(idled, c.idles);
        coord->last_capsule_state.set(std::nullopt);
    }
}

// Without a microphone the capsule and the caller read a Chinese sentence; the log keeps the recorder's words.
TEST_F(BeginGateTest, RecorderFailureShowsASentenceAndLogsTheRecordersText) {
    log::Capture capture;
    recorders->failure = recording::RecorderError{recording::RecorderError::Kind::Engine, "no default input device"};
    const auto result = begin_dictation_session(*coord);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "没有找到可用的麦克风，请接上麦克风或在设置里选择输入设备后再试。");
    EXPECT_TRUE(capture.contains("[coord] recorder start failed: audio engine failed: no default input device"));
    const auto states = app->payloads_to("capsule");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(),
              R"({"state":"error","level":0.0,"elapsedMs":0,"message":"录音启动失败: 没有找到可用的麦克风，请接上麦克风或在设置里选择输入设备后再试。","insertedChars":null,"translation":false,"operating":false})");
}

}  // namespace
}  // namespace qm::coord::testing
