#include "core/deadline.hpp"
#include "core/process_end.hpp"
#include "core/utf.hpp"
#include "coordinator/retranscribe.hpp"
#include "support/coordinator_fixture.hpp"
#include "support/scripted_polish.hpp"
#include "persistence/style_packs/builtin_style_packs.hpp"

namespace qm::coord::testing {
namespace {

using TextResult = std::expected<std::string, std::string>;

using creds::CredentialKey;

class RetranscribeTest : public CoordinatorTest {
protected:
    void SetUp() override {
        CoordinatorTest::SetUp();
        make_coordinator();
    }
    // Runs the re-transcription on its own thread.
    std::future<std::expected<std::string, std::string>> start() {
        return std::async(std::launch::async, [this] {
            return transcribe_recording_with_timeout(*coord, std::vector<std::uint8_t>(3200, 7));
        });
    }
    // A Whisper-compatible service that never answers: the upload waits until its stop (and says it was asked).
    static auto silent_whisper(std::shared_ptr<std::atomic<bool>> asked = std::make_shared<std::atomic<bool>>()) {
        return [asked](const WhisperCompatibleSettings&, std::stop_token stop) -> asr::TranscriptOrError {
            *asked = true;
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait(lock, stop, [] { return false; });
            return std::unexpected(std::string("cancelled"));
        };
    }
    // The caller's 30 s wait has begun (it is the only sleeper on the clock).
    void wait_for_limit_wait() { ASSERT_TRUE(clock->wait_for_sleepers(1)); }

    // While a silent service holds the exchange, it runs on the process's worker lane, so the end of the program
    // sees it as work still running (a detached thread would pass for quiet); the process's end stops it, and the
    // lane is quiet then. Ends the process with 0 when all of it holds.
    [[noreturn]] void end_the_program_while_the_service_is_silent() {
        set_credentials(std::string("groq"), {{CredentialKey::AsrApiKey, "gsk"}});
        auto asked = std::make_shared<std::atomic<bool>>(false);
        speech->whisper = silent_whisper(asked);
        auto result = start();
        if (!eventually([&] { return asked->load(); }, 30s)) std::_Exit(2);
        if (close_workers(200ms)) std::_Exit(3);  // the exchange is seen running
        begin_process_end();
        if (result.wait_for(30s) != std::future_status::ready) std::_Exit(4);
        if (result.get().has_value()) std::_Exit(5);
        if (!close_workers(30s)) std::_Exit(6);  // and it ended with the end
        std::_Exit(0);
    }
};

TEST_F(RetranscribeTest, SilentServerTimesOutAtThirtySeconds) {
    speech->volcengine->hold_final = true;  // connects, takes the audio, never answers
    auto result = start();
    wait_for_limit_wait();
    // The service has taken the audio before the wait runs out (it takes its thirty seconds in real time).
    EXPECT_TRUE(eventually([&] { return !speech->volcengine->recorded->all().empty(); }, 30s));
    clock->advance(29'999ms);
    // Not yet: the wait still has its last millisecond to go.
    EXPECT_TRUE(clock->wait_for_sleeper_with(1ms));
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    clock->advance(1ms);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    auto text = result.get();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "重新转录超时");
    EXPECT_EQ(speech->volcengine->closes.load(), 1);  // the abandoned session is closed
    // The whole recording went to the service as one chunk.
    const auto chunks = speech->volcengine->recorded->all();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].size(), 3200u);
}

TEST_F(RetranscribeTest, StalledHandshakeIsBoundedToo) {
    speech->volcengine->hold_connect = true;
    auto result = start();
    wait_for_limit_wait();
    ASSERT_TRUE(eventually([&] { return speech->volcengine->connecting.load(); }));
    clock->advance(30s);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get().error(), "重新转录超时");
}

TEST_F(RetranscribeTest, SilentWhisperCompatibleServiceTimesOut) {
    set_credentials(std::string("groq"), {{CredentialKey::AsrApiKey, "gsk"}});
    speech->whisper = silent_whisper();
    auto result = start();
    wait_for_limit_wait();
    clock->advance(30s);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get().error(), "重新转录超时");
}

// Run in a child process of its own: the end is never undone.
TEST_F(RetranscribeTest, TheExchangeIsWorkTheEndOfTheProgramWaitsFor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(end_the_program_while_the_service_is_silent(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RetranscribeTest, AnswersAndFailuresPassThrough) {
    // Streaming: the final text as given.
    speech->volcengine->final_result = asr::FinalTranscript{" 你好 ", 0};
    EXPECT_EQ(start().get(), TextResult(" 你好 "));

    // Whisper-compatible: untrimmed text, audio in the buffer.
    set_credentials(std::string("groq"), {{CredentialKey::AsrApiKey, "gsk"}});
    std::size_t uploaded = 0;
    speech->whisper = [&](const WhisperCompatibleSettings& s, std::stop_token) -> asr::TranscriptOrError {
        uploaded = s.audio->bytes().size();
        return asr::FinalTranscript{" whisper ", 0};
    };
    EXPECT_EQ(start().get(), TextResult(" whisper "));
    EXPECT_EQ(uploaded, 3200u);

    // A connect failure is the user text of the client's error.
    set_credentials(std::string("bailian"), {{CredentialKey::AsrApiKey, "k"}});
    speech->bailian->connect_result = std::unexpected(asr::AsrError::credentials_rejected(401));
    EXPECT_EQ(start().get().error(), "凭据被拒（401）");

    // A local engine that fails to start.
    set_credentials(std::string("sherpa-onnx-local"), {{CredentialKey::AsrModel, "m"}});
    speech->sherpa_failure = "model missing";
    EXPECT_EQ(start().get().error(), "sherpa-onnx init failed: model missing");
}

class CountingPolish final : public testsupport::PlainPolishDouble {
public:
    std::string build_reply_settings_block(const prefs::Preferences&, std::string_view prompt) override {
        return std::string(prompt) + "\n\n【回复设置】";
    }
    std::expected<std::string, std::string> polish_with_style_pack(const PolishRequest& request) override {
        ++calls;
        last = request;
        return std::string("润色后");
    }
    int calls = 0;
    PolishRequest last;
};

class CountingAccount final : public AccountServices {
public:
    std::expected<void, std::string> verify_commercial_session(std::string_view feature) override {
        verified.push_back(std::string(feature));
        return {};
    }
    std::expected<void, std::string> meter_text_usage(std::string_view, std::string_view task, std::uint64_t in,
                                                      std::uint64_t out) override {
        metered.push_back(fmt::format("{} {} {}", task, in, out));
        if (meter_failure) return std::unexpected(*meter_failure);
        return {};
    }
    std::vector<std::string> verified;
    std::vector<std::string> metered;
    std::optional<std::string> meter_failure;
};

class RepolishTest : public CoordinatorTest {
protected:
    std::shared_ptr<CountingPolish> polish = std::make_shared<CountingPolish>();
    std::shared_ptr<CountingAccount> account = std::make_shared<CountingAccount>();
    void SetUp() override {
        CoordinatorTest::SetUp();
        auto s = services();
        s.polish = polish;
        s.account = account;
        make_coordinator(s);
    }
};

TEST_F(RepolishTest, RawPackBypassesTheLanguageModel) {
    log::Capture capture;
    change_prefs(
        [](prefs::Preferences& p) { p.activeStylePackId = stylepacks::builtin_pack_id(prefs::PolishMode::Raw); });
    auto result = repolish_text(*coord, "  原文 text ", prefs::PolishMode::Formal);
    EXPECT_EQ(result, TextResult("  原文 text "));
    EXPECT_EQ(polish->calls, 0);
    EXPECT_TRUE(account->verified.empty());
    EXPECT_TRUE(account->metered.empty());
    const std::string id = stylepacks::builtin_pack_id(prefs::PolishMode::Raw);
    EXPECT_TRUE(capture.contains("[style-pack] repolish bypass llm active_pack=" + id + " reason=default_builtin_raw"));
    EXPECT_TRUE(capture.contains("kind=Builtin effective_mode=Raw legacy_mode=Formal raw_chars=10"));
}

TEST_F(RepolishTest, PolishesVerifiesAndMeters) {
    change_prefs([](prefs::Preferences& p) {
        p.activeStylePackId = stylepacks::builtin_pack_id(prefs::PolishMode::Light);
        p.llmThinkingEnabled = true;
    });
    platform::StandInDesktop::NativeWindowState editor;
    editor.title = u"记事本";
    editor.process_id = desktop->current_process_id() + 5;
    desktop->set_foreground(desktop->add_window(editor));

    EXPECT_EQ(repolish_text(*coord, "原文", prefs::PolishMode::Raw), TextResult("润色后"));
    EXPECT_EQ(account->verified, std::vector<std::string>{"repolish"});
    ASSERT_EQ(account->metered.size(), 1u);
    const auto prompt_chars = utf::count_scalars(polish->last.pack_prompt);
    EXPECT_EQ(account->metered[0], fmt::format("repolish {} 3", 2 + prompt_chars));
    EXPECT_EQ(polish->last.front_app, std::optional<std::string>("记事本"));
    EXPECT_EQ(polish->last.mode, prefs::PolishMode::Light);
    EXPECT_TRUE(polish->last.thinking);
    EXPECT_TRUE(polish->last.prior_turns.empty());

    // A failed usage report drops the polished text.
    account->meter_failure = "额度不足";
    EXPECT_EQ(repolish_text(*coord, "原文", prefs::PolishMode::Raw).error(), "额度不足");
}

TEST(TotalCharCountTest, CountsCharacters) {
    EXPECT_EQ(total_char_count({"你好", "ab"}), 4u);
    EXPECT_EQ(total_char_count({}), 0u);
}

TEST_F(CoordinatorTest, InsertWithoutTsfFallsBackToTheClipboard) {
    // The typing is refused (no window takes the keys): the text is left on the clipboard.
    auto s = services();
    auto keys = std::make_shared<platform::RecordingKeyInjector>();
    keys->refuse_event(0, "no window has the keyboard focus (os error 0)");
    insertion::InsertionFacilities facilities;
    facilities.clipboard = clipboard;
    facilities.keys = keys;
    s.insertion = std::make_shared<insertion::DesktopInsertionServices>(facilities);
    make_coordinator(std::move(s));
    log::Capture capture;
    EXPECT_EQ(insert_without_tsf(*coord, "第一行\n第二行"), history::InsertStatus::CopiedFallback);
    EXPECT_EQ(clipboard->text(), std::optional<std::string>("第一行\n第二行"));
    EXPECT_TRUE(capture.contains("[windows-ime] TSF unavailable; Unicode SendInput failed, left text on clipboard"));
    keys->refuse_event(0, "no window has the keyboard focus (os error 0)");
    clipboard->inject_failure("write_text", "clipboard busy");
    EXPECT_EQ(insert_without_tsf(*coord, "x"), history::InsertStatus::Failed);
}

}  // namespace
}  // namespace qm::coord::testing
