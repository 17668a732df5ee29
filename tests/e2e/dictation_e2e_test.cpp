// One dictation as a user makes it, on a private X display: quillmate runs with the WAV-fed microphone playing
// speech made by espeak-ng, its Volcengine recognizer, language model and account service pointed at fakes on
// 127.0.0.1 (signed in), and a test X client (or the input-method host's window) holding the focus. xdotool
// presses the dictation hotkey, or a second launch of the program toggles the dictation. The test then reads what
// the focused application received, the history file, the kept recording and the capsule states the main page
// was told about.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/session_store.hpp"
#include "core/utf.hpp"
#include "hotkeys/key_chords.hpp"
#include "persistence/credentials/creds_record.hpp"
#include "persistence/preferences/preferences_json.hpp"
#include "support/bridge_client.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_volcengine.hpp"
#include "support/quillmate_desktop.hpp"
#include "support/quillmate_process.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sherpa_models.hpp"
#include "support/speech_fixture.hpp"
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

// What the recognizer hears and what the language model makes of it.
const std::string kTranscript = "今天天气很好我们去公园散步";
const std::string kPolished = "今天天气很好，我们去公园散步。";
// The spoken clip: about a second and a half of English speech.
const std::string kSpokenWords = "the weather is fine today";

// How long the language model thinks before it answers (a slow model for the runs that act meanwhile).
std::atomic<int> g_model_delay_ms{0};
// How many answers the language model has written in full.
std::atomic<int> g_model_answers{0};

// The OpenAI-compatible language model: the polished text, streamed when the request asks for a stream.
void answer_like_a_model(const testsupport::RecordedRequest& r, testsupport::ScriptedConnection& c) {
    if (const int delay = g_model_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const auto body = json::parse(r.body, nullptr, false);
    if (!body.is_discarded() && body.value("stream", false)) {
        c.head(200, "text/event-stream");
        const auto delta = [](const std::string& text) {
            return "data: " + json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump() + "\n\n";
        };
        const std::size_t half = kPolished.find("我们");
        c.write(delta(kPolished.substr(0, half)));
        c.write(delta(kPolished.substr(half)));
        c.write("data: [DONE]\n\n");
        ++g_model_answers;
        return;
    }
    c.whole(200, "application/json",
            json{{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", kPolished}}}}}}}.dump());
    ++g_model_answers;
}

// The account service of a signed-in, active account.
testsupport::CannedResponse answer_like_the_account_service(const testsupport::RecordedRequest& r) {
    if (r.target().starts_with("/v1/client/bootstrap"))
        return {200, R"({"account":{"status":"active","id":"acc-7","email":"u@example.test"}})"};
    return {200, "{}"};
}

// ToggleChordHeld: a tap starts; the stop press is held 0.3 s, as users press, so the end of the dictation (a
// fast result) runs while the chord is still down.
enum class Trigger { ToggleKey, HoldKey, SecondLaunch, ToggleChordHeld };

struct Expected {
    std::string insert_status;  // of the history entry
    std::string done_message;   // of the capsule's done state
};

// The dictation hotkey as the preferences hold it and as xdotool names it.
struct Hotkey {
    prefs::ShortcutBinding binding;
    const char* keys;
};
// A single trigger key, and a chord (hold mode takes only chords: a held single key is an older form that the
// preferences turn back into the default chord in toggle mode).
const Hotkey kRightControl{{"RightControl", {}}, "Control_R"};
const Hotkey kCtrlF9{{"F9", {"ctrl"}}, "ctrl+F9"};
const Hotkey kCtrlS{{"S", {"ctrl"}}, "ctrl+s"};  // the default binding

struct Case {
    const char* name;
    Trigger trigger;
    Hotkey hotkey;
    prefs::HotkeyMode hotkey_mode;
    prefs::WindowsInsertionMode insertion;
    Expected expected;
    std::vector<std::string> ime_host_options = {};  // how the input method behaves ("tsf")
};

// Shown in test output by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DictationEndToEnd : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        for (const char* tool : {"xdotool", "espeak-ng", "sox"})
            ASSERT_TRUE(tool_present(tool)) << tool << " is not installed (scripts/install-deps.sh installs it)";
        display.emplace();
        if (!display->ok()) GTEST_SKIP() << "Xvfb could not be started";
        for (const char* sub : {"roaming/Quillmate", "local", "config", "run", "home", "tmp"})
            fs::create_directories(dir / sub);
        fs::permissions(dir / "run", fs::perms::owner_all);
        wav = testsupport::make_speech_wav(dir.path(), "speech", kSpokenWords, "-r 16000 -c 1 -b 16");
        clip_bytes = fs::file_size(wav) - 44;
    }

    // A failed run shows the program's log.
    void TearDown() override {
        if (HasFailure() && fs::exists(log_path()))
            std::cerr << "---- quillmate.log ----\n" << testsupport::read_text(log_path()) << "---- end ----\n";
    }

    fs::path data_dir() const { return dir / "roaming" / "Quillmate"; }
    fs::path log_path() const { return dir / "local" / "Quillmate" / "Logs" / "quillmate.log"; }

    // Preferences, credentials (in the credentials file the program reads when the system store is unavailable)
    // and the signed-in account session, then the program itself.
    void start_quillmate(const Hotkey& hotkey, prefs::HotkeyMode mode, prefs::WindowsInsertionMode insertion,
                         bool local_recognizer = false,
                         const std::function<void(prefs::Preferences&)>& more = {}) {
        auto p = prefs::default_preferences();
        if (local_recognizer) {
            p.localAsrModelsBaseDir = (dir / "models-base").string();
            p.sherpaOnnxModel = local_model;
        }
        p.dictationHotkey = hotkey.binding;
        hotkeys::apply_dictation_binding_to_prefs(p);
        p.hotkey.mode = mode;
        p.windowsInsertionMode = insertion;
        // As the settings page writes it: "tsf" with this flag still set would be read back as "sendInput".
        p.windowsSendInputInsertionOnly = insertion == prefs::WindowsInsertionMode::SendInput;
        p.recordAudioForDebug = true;
        p.audioCueOnRecord = false;
        p.activeLlmProvider = "deepseek";
        if (more) more(p);
        auto prefs_text = prefs::encode_preferences_pretty(p);
        ASSERT_TRUE(prefs_text);
        testsupport::write_text(data_dir() / "preferences.json", *prefs_text);

        creds::CredsRoot record;
        record.active = {!asr_provider.empty() ? asr_provider : local_recognizer ? "sherpa-onnx-local" : "volcengine",
                         "deepseek"};
        if (local_recognizer) record.providers.asr["sherpa-onnx-local"].model = local_model;
        if (!asr_provider.empty()) record.providers.asr[asr_provider].model = "e2e";
        record.providers.asr["volcengine"].app_key = "1234567890";
        record.providers.asr["volcengine"].access_key = "e2e-access-key";
        auto& llm = record.providers.llm["deepseek"];
        llm.api_key = "sk-e2e";
        llm.base_url = model.base() + "/v1";
        llm.model = "deepseek-chat";
        fs::create_directories(dir / "roaming" / "Wordlark");
        testsupport::write_text(dir / "roaming" / "Wordlark" / "credentials.json", creds::encode_creds_root(record));

        {
            testsupport::ScopedEnv appdata("APPDATA", (dir / "roaming").string());
            account::CommercialSession session;
            session.token = "tok-e2e";
            session.device_id = "windows_dev";
            session.account_id = "acc-7";
            ASSERT_TRUE(account::save_commercial_session(session).has_value());
        }

        env = testsupport::quillmate_display_env(dir.path(), display->name(), account_service.base());
        env.insert(env.end(), {"QUILLMATE_AUDIO_WAV=" + wav.string(),
                               "QUILLMATE_VOLCENGINE_HOST=" +
                                   (volcengine_host.empty() ? volcengine.server.host_port() : volcengine_host),
                               "SSL_CERT_FILE=" + testsupport::test_certificate().cert.string()});
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        testsupport::start_quillmate_with_page(env, quillmate, page);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(testsupport::wait_for_log(log_path(), "[coord] hotkey listener installed", 20s));
    }

    // The capsule states told to the main page until "done" (or an error ending) arrives, with the done payload;
    // `on_state` sees each new state as it arrives.
    std::vector<std::string> capsule_states(json* done, const std::function<void(const std::string&)>& on_state = {}) {
        std::vector<std::string> states;
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end) {
            // One read until the end: a read that times out closes the connection, and an insertion may keep the
            // pages quiet for seconds (a slow input method).
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto frame = page->next_frame(static_cast<int>(std::max<long>(left.count(), 1)));
            if (frame && frame->value("type", "") == "event" && frame->value("event", "") == "local-asr-token")
                local_tokens.push_back((*frame)["payload"].get<std::string>());
            if (!frame || frame->value("type", "") != "event" || frame->value("event", "") != "capsule:state") continue;
            const std::string state = (*frame)["payload"].value("state", "");
            if (states.empty() || states.back() != state) {
                states.push_back(state);
                if (on_state) on_state(state);
            }
            if (state == "done" || state == "error" || state == "cancelled") {
                if (done) *done = (*frame)["payload"];
                break;
            }
        }
        return states;
    }

    // Waits until the recognizer has been sent the whole clip (the user said everything).
    void wait_for_the_whole_clip() {
        EXPECT_TRUE(eventually([&] { return volcengine.received_bytes() >= clip_bytes; }, 10s))
            << "the recognizer received " << volcengine.received_bytes() << " of " << clip_bytes << " bytes";
    }

    void second_launch(const std::string& option) {
        testsupport::Process second({testsupport::program().string(), option}, env, /*capture_stdout=*/false);
        EXPECT_EQ(second.wait_exit(20s), std::optional<int>(0)) << option;
    }

    // Speaks one dictation with the trigger and checks everything a finished dictation leaves behind except what
    // the focused application received (the caller checks that). Returns the history entry.
    json dictate(Trigger trigger, const Hotkey& hotkey, const Expected& expected) {
        const std::string keys = hotkey.keys;
        switch (trigger) {
            case Trigger::ToggleKey:
                xdotool("key " + keys);
                wait_for_the_whole_clip();
                xdotool("key " + keys);
                break;
            case Trigger::HoldKey:
                xdotool("keydown " + keys);
                wait_for_the_whole_clip();
                xdotool("keyup " + keys);
                break;
            case Trigger::SecondLaunch:
                second_launch("--toggle-dictation");
                wait_for_the_whole_clip();
                second_launch("--toggle-dictation");
                break;
            case Trigger::ToggleChordHeld:
                xdotool("key " + keys);
                wait_for_the_whole_clip();
                xdotool("keydown " + keys);
                std::this_thread::sleep_for(300ms);
                xdotool("keyup s ctrl");
                break;
        }
        json done;
        const auto states = capsule_states(&done);
        EXPECT_EQ(states, (std::vector<std::string>{"recording", "transcribing", "polishing", "done"}));
        if (!done.is_object()) done = json::object();
        EXPECT_EQ(done["message"], expected.done_message) << done.dump();
        EXPECT_EQ(done["insertedChars"], utf::count_scalars(kPolished)) << done.dump();

        // One connection to the recognizer, one request to the language model that carries the transcript.
        EXPECT_EQ(volcengine.finished(), 1);
        const auto requests = model.requests();
        EXPECT_EQ(requests.size(), 1u);
        if (!requests.empty()) {
            EXPECT_EQ(requests[0].request_line, "POST /v1/chat/completions HTTP/1.1");
            EXPECT_NE(requests[0].body.find(kTranscript), std::string::npos);
        }

        // The history holds the entry, and the recording under its id is kept with the audio the recognizer got.
        json history;
        EXPECT_TRUE(eventually([&] {
            history = json::parse(testsupport::read_text(data_dir() / "history.json"), nullptr, false);
            return history.is_array() && history.size() == 1;
        }, 5s)) << testsupport::read_text(data_dir() / "history.json");
        if (!history.is_array() || history.size() != 1) return {};
        const json entry = history[0];
        EXPECT_EQ(entry.value("rawTranscript", ""), kTranscript);
        EXPECT_EQ(entry.value("finalText", ""), kPolished);
        EXPECT_EQ(entry.value("insertStatus", ""), expected.insert_status);
        EXPECT_TRUE(entry["errorCode"].is_null()) << entry.dump();
        EXPECT_EQ(entry.value("stylePackId", ""), "builtin.light");
        EXPECT_EQ(entry["hasAudioRecording"], true);
        // The signed-in session was used: every request to the account service carried its token, and the
        // recognized audio and the polish were metered under the dictation's id (the reports go apart from the
        // dictation, so they may come after its history entry).
        auto meter_requests = [&] {
            std::size_t n = 0;
            for (const auto& r : account_service.requests()) n += r.request_line.starts_with("POST /v1/usage/meter ");
            return n;
        };
        EXPECT_TRUE(eventually([&] { return meter_requests() >= 2u; }, 10s));
        std::vector<std::string> metered;
        for (const auto& r : account_service.requests()) {
            EXPECT_EQ(r.header("Authorization"), "Bearer tok-e2e") << r.request_line;
            if (r.request_line.starts_with("POST /v1/usage/meter "))
                metered.push_back(json::parse(r.body, nullptr, false).value("eventId", ""));
        }
        const std::string id = entry.value("id", "");
        std::sort(metered.begin(), metered.end());
        EXPECT_EQ(metered, (std::vector<std::string>{id + ".asr", id + ".text"}));

        const fs::path recording = data_dir() / "recordings" / (id + ".wav");
        EXPECT_TRUE(fs::exists(recording)) << recording;
        if (fs::exists(recording)) {
            std::ifstream in(recording, std::ios::binary);
            const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_GT(bytes.size(), 44u);
            EXPECT_TRUE(bytes.size() > 44 &&
                        std::vector<std::uint8_t>(bytes.begin() + 44, bytes.end()) == volcengine.received())
                << "the recording holds " << bytes.size() - 44 << " bytes, the recognizer received "
                << volcengine.received_bytes();
        }
        return entry;
    }

    std::string local_model = "paraformer-zh";
    std::string asr_provider;  // the active speech provider when set; else by `local_recognizer`
    std::string volcengine_host;  // where the recognizer is looked for when set; else the fake recognizer

    bool wait_for_log_line(const std::string& line) { return testsupport::wait_for_log(log_path(), line, 10s); }

    testsupport::TempDir dir;
    std::optional<testsupport::XvfbDisplay> display;
    fs::path wav;
    std::uintmax_t clip_bytes = 0;
    testsupport::FakeVolcengine volcengine{kTranscript};
    testsupport::ScriptedHttpServer model{answer_like_a_model};
    testsupport::FakeHttpServer account_service{answer_like_the_account_service};
    std::vector<std::string> env;
    std::vector<std::string> extra_env;  // more of the program's environment, set before start_quillmate
    std::vector<std::string> local_tokens;  // the partial texts of a local streaming recognizer
    std::optional<testsupport::Process> quillmate;
    std::unique_ptr<testsupport::BridgeClient> page;
};

const Expected kTyped{"inserted", "已填入草稿，请检查后发送。"};
const Expected kPasted{"pasteSent", "已尝试填入草稿，请检查输入框。"};
// The input method took the text but answered too late: it may have put the text in, so nothing else does.
const Expected kMayHaveCommitted{"pasteSent", "已尝试填入草稿，请检查输入框。"};

// The default set-up first: toggle mode and Unicode keystrokes (the polished text streams into the window as the
// model writes it). "tsf": the focused window belongs to the input-method host, which commits what its pipe gets.
const Case kCases[] = {
    {"TappingTheHotkeyTwice", Trigger::ToggleKey, kRightControl, prefs::HotkeyMode::Toggle,
     prefs::WindowsInsertionMode::SendInput, kTyped},
    {"HoldingTheHotkeyWhileSpeaking", Trigger::HoldKey, kCtrlF9, prefs::HotkeyMode::Hold,
     prefs::WindowsInsertionMode::SendInput, kTyped},
    {"ToggleDictationFromTwoLaterLaunches", Trigger::SecondLaunch, kRightControl, prefs::HotkeyMode::Toggle,
     prefs::WindowsInsertionMode::SendInput, kTyped},
    {"PasteMode", Trigger::ToggleKey, kRightControl, prefs::HotkeyMode::Toggle, prefs::WindowsInsertionMode::Paste,
     kPasted},
    {"InputMethodMode", Trigger::ToggleKey, kRightControl, prefs::HotkeyMode::Toggle,
     prefs::WindowsInsertionMode::Tsf, kTyped},
    {"DefaultChordHeldAtTheStop", Trigger::ToggleChordHeld, kCtrlS, prefs::HotkeyMode::Toggle,
     prefs::WindowsInsertionMode::SendInput, kTyped},
    {"DefaultChordHeldAtTheStopPasteMode", Trigger::ToggleChordHeld, kCtrlS, prefs::HotkeyMode::Toggle,
     prefs::WindowsInsertionMode::Paste, kPasted},
    {"SlowInputMethod", Trigger::ToggleKey, kRightControl, prefs::HotkeyMode::Toggle, prefs::WindowsInsertionMode::Tsf,
     kMayHaveCommitted, {"--reply-delay-ms", "7000"}},
};

TEST_P(DictationEndToEnd, TheFocusedApplicationGetsThePolishedTextOnce) {
    const Case& c = GetParam();
    start_quillmate(c.hotkey, c.hotkey_mode, c.insertion);
    if (HasFatalFailure()) return;
    testsupport::TestXClient client("what the user had copied");
    std::optional<testsupport::ChildProcess> ime_host;
    if (c.insertion == prefs::WindowsInsertionMode::Tsf) {
        std::vector<std::string> argv{QM_IME_HOST, "--x-window"};
        argv.insert(argv.end(), c.ime_host_options.begin(), c.ime_host_options.end());
        ime_host.emplace(argv, std::vector<std::string>{"XDG_RUNTIME_DIR=" + (dir / "run").string()});
        ASSERT_TRUE(ime_host->read_line(10s).has_value()) << "wordlark-ime-host did not start";
    } else {
        client.focus();
    }

    dictate(c.trigger, c.hotkey, c.expected);
    switch (c.insertion) {
        case prefs::WindowsInsertionMode::SendInput:
            EXPECT_EQ(client.typed_before_marker(), kPolished);
            EXPECT_TRUE(client.pastes().empty());
            break;
        case prefs::WindowsInsertionMode::Paste:
            EXPECT_TRUE(eventually([&] { return !client.pastes().empty(); }, 5s));
            EXPECT_EQ(client.typed_before_marker(), "");
            EXPECT_EQ(client.pastes(), std::vector<std::string>{kPolished});
            break;
        case prefs::WindowsInsertionMode::Tsf:
            EXPECT_EQ(ime_host->read_line(5s), json(kPolished).dump());
            // The client takes the focus for the round trip: what the program sent before went to the host's window.
            client.focus();
            EXPECT_EQ(client.typed_before_marker(), "");
            EXPECT_EQ(ime_host->read_line(200ms), std::nullopt) << "the text was committed more than once";
            EXPECT_TRUE(client.pastes().empty());
            break;
    }
}

// Escape after the hotkey's stop: the user stops the dictation with the hotkey and, while the (slow) model is
// polishing, presses Escape. The cancel reaches the dictation at once: the capsule says cancelled, nothing reaches
// the focused window (also after the model has answered), and the history keeps no entry of the dictation.
class DictationEscape : public DictationEndToEnd {
protected:
    void TearDown() override {
        g_model_delay_ms = 0;
        DictationEndToEnd::TearDown();
    }
};

TEST_F(DictationEscape, EscapeAfterTheHotkeysStopInsertsNothing) {
    g_model_delay_ms = 3000;
    g_model_answers = 0;
    start_quillmate(kRightControl, prefs::HotkeyMode::Toggle, prefs::WindowsInsertionMode::SendInput);
    if (HasFatalFailure()) return;
    testsupport::TestXClient client("what the user had copied");
    client.focus();

    xdotool(std::string("key ") + kRightControl.keys);
    wait_for_the_whole_clip();
    xdotool(std::string("key ") + kRightControl.keys);

    // Escape once the model has the request: the capsule may show "polishing" a little before the request is out.
    bool escaped = false;
    const auto states = capsule_states(nullptr, [&](const std::string& state) {
        if (state != "polishing" || escaped) return;
        escaped = true;
        testsupport::eventually([&] { return !model.requests().empty(); });
        xdotool("key Escape");
    });
    ASSERT_TRUE(escaped) << "the model was never asked";
    EXPECT_EQ(states.back(), "cancelled");
    EXPECT_EQ(model.requests().size(), 1u);
    // The model answers meanwhile, and the dictation ends without its text: nothing may reach the window.
    EXPECT_TRUE(eventually([] { return g_model_answers.load() == 1; }, 20s)) << "the model never answered";
    EXPECT_TRUE(wait_for_log_line("[coord] cancel detected before insert — discarding output"));
    EXPECT_EQ(client.typed_before_marker(), "");
    EXPECT_TRUE(client.pastes().empty());
    EXPECT_TRUE(testsupport::wait_for_log(log_path(), "[coord] session cancelled (was Processing)", 2s));
    const auto history = json::parse(testsupport::read_text(data_dir() / "history.json"), nullptr, false);
    EXPECT_TRUE(history.is_discarded() || (history.is_array() && history.empty())) << history.dump();
}

// The recognizer's host takes the connection and never answers the TLS handshake. The page's start_dictation is
// answered at the connect's limit, the capsule saying the connect failed; a stop from the page or the hotkey three
// seconds in, or Escape, answers it within a second, the capsule saying how the dictation ended.
class StalledConnectEndToEnd : public DictationEndToEnd {};

TEST_F(StalledConnectEndToEnd, ThePagesStartIsAnsweredAtTheConnectsLimitOrJustAfterAStop) {
    testsupport::SilentPeer recognizer_host;
    volcengine_host = recognizer_host.host_port();
    extra_env = {"QUILLMATE_ASR_CONNECT_SECONDS=4"};
    start_quillmate(kRightControl, prefs::HotkeyMode::Toggle, prefs::WindowsInsertionMode::SendInput);
    if (HasFatalFailure()) return;
    struct Ending {
        const char* name;
        std::function<void()> act;
        std::string state;
        std::string message;
    };
    const std::string stopped = "还没连上服务就停止了，这次没有转写。";
    const Ending endings[] = {
        {"its limit", nullptr, "error", "语音服务连接失败，请检查网络后再试。"},
        {"the page's stop", [&] { page->send_invoke("stop_dictation"); }, "error", stopped},
        {"the hotkey's stop", [&] { xdotool(std::string("key ") + kRightControl.keys); }, "error", stopped},
        {"Escape", [&] { xdotool("key Escape"); }, "cancelled", ""},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.name);
        const std::size_t talking = recognizer_host.talking();
        const auto began = std::chrono::steady_clock::now();
        const auto id = page->send_invoke("start_dictation");
        ASSERT_TRUE(recognizer_host.wait_for_talking(talking + 1, 20s)) << "the recognizer's host was never reached";
        auto from = began;
        auto allowed = std::chrono::milliseconds(15s);
        if (e.act) {
            std::this_thread::sleep_until(began + 3s);  // the user gives up
            e.act();
            from = std::chrono::steady_clock::now();
            allowed = 1s;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(from + allowed -
                                                                                std::chrono::steady_clock::now());
        const auto answer = page->response_to(id, static_cast<int>(std::max<long>(left.count(), 1)));
        ASSERT_TRUE(answer.has_value()) << "start_dictation was not answered in time";
        json last;
        capsule_states(&last);
        EXPECT_EQ(last.value("state", ""), e.state) << last.dump();
        if (!e.message.empty()) {
            EXPECT_EQ(last.value("message", ""), e.message) << last.dump();
        }
        // The capsule goes back to idle before the next start (the ending's repeats for late pages come before).
        bool idle = false;
        while (!idle) {
            const auto frame = page->next_frame(10000);
            if (!frame) break;
            idle = frame->value("event", "") == "capsule:state" && (*frame)["payload"].value("state", "") == "idle";
        }
        ASSERT_TRUE(idle) << "the capsule did not go back to idle";
    }
}

// The on-device recognizer: a tiny model made for the test answers the transcript through the real sherpa-onnx
// library; no cloud recognizer is asked.
class LocalDictationEndToEnd : public DictationEndToEnd {
protected:
    // One toggle dictation into a focused test window: the local recognizer's text, polished, is typed there and no
    // cloud recognizer is asked.
    void speak_into_focused_window(const std::string& transcript) {
        testsupport::TestXClient client("what the user had copied");
        client.focus();

        xdotool("key Control_R");
        // The user stops once the microphone has given the whole clip: the recording being made holds all of it.
        std::uintmax_t recorded = 0;
        EXPECT_TRUE(eventually([&] {
            std::error_code ec;
            for (const auto& file : fs::directory_iterator(data_dir() / "recordings", ec)) {
                const std::uintmax_t size = file.file_size(ec);
                if (!ec && size > 44) recorded = std::max(recorded, size - 44);
            }
            return recorded >= clip_bytes;
        }, 20s)) << "the recording holds " << recorded << " of " << clip_bytes << " bytes";
        xdotool("key Control_R");
        json done;
        const auto states = capsule_states(&done);
        EXPECT_EQ(states, (std::vector<std::string>{"recording", "transcribing", "polishing", "done"})) << done.dump();
        EXPECT_EQ(client.typed_before_marker(), kPolished);
        EXPECT_EQ(volcengine.finished(), 0);
        const auto requests = model.requests();
        EXPECT_EQ(requests.size(), 1u);
        if (!requests.empty()) {
            EXPECT_NE(requests[0].body.find(transcript), std::string::npos);
        }
    }

    // One dictation with the local model `alias` made by the generator's `kind`; returns the history entry.
    json dictate_locally(const std::string& kind, const std::string& alias, const std::string& transcript) {
        local_model = alias;
        const fs::path model_dir = dir / "models-base" / "Wordlark" / "models" / "sherpa-onnx" / alias;
        EXPECT_TRUE(testsupport::make_synthetic_model(kind, model_dir, transcript));
        start_quillmate(kRightControl, prefs::HotkeyMode::Toggle, prefs::WindowsInsertionMode::SendInput, true);
        if (HasFatalFailure()) return {};
        speak_into_focused_window(transcript);

        json history;
        EXPECT_TRUE(eventually([&] {
            history = json::parse(testsupport::read_text(data_dir() / "history.json"), nullptr, false);
            return history.is_array() && history.size() == 1;
        }, 5s));
        if (!history.is_array() || history.size() != 1) return {};
        EXPECT_EQ(history[0].value("rawTranscript", ""), transcript);
        EXPECT_EQ(history[0].value("finalText", ""), kPolished);

        auto again = page->call("retranscribe_recording", {{"sessionId", history[0].value("id", "")}});
        EXPECT_TRUE(again) << "no answer to retranscribe_recording";
        if (again) {
            EXPECT_EQ((*again)["ok"], true) << again->dump();
            EXPECT_NE(again->dump().find(transcript), std::string::npos) << again->dump();
        }
        return history[0];
    }
};

TEST_F(LocalDictationEndToEnd, AnOfflineModelsTextReachesTheWindowTheHistoryAndTheRetranscription) {
    dictate_locally("paraformer", "paraformer-zh", kTranscript);
    EXPECT_TRUE(wait_for_log_line("[sherpa-asr] transcribe finished model=paraformer-zh"));
    EXPECT_TRUE(local_tokens.empty());
}

// Foundry Local Whisper: the runtime folder holds a stand-in core library (built by the tests) that answers the
// native commands; the program prepares the model, writes the recording to a WAV file and types the polished text.
TEST_F(LocalDictationEndToEnd, FoundryLocalWhisperTextReachesTheFocusedWindow) {
    const fs::path foundry = dir / "models-base" / "Wordlark" / "models" / "foundry-local";
    fs::create_directories(foundry / "runtime");
    fs::create_directories(foundry / "app-data");
    for (const char* dll : {"Microsoft.AI.Foundry.Local.Core.dll", "onnxruntime.dll", "onnxruntime-genai.dll"})
        testsupport::write_text(foundry / "runtime" / dll, "dll");
    fs::copy_file(QM_FAKE_FOUNDRY_CORE, foundry / "runtime" / "libMicrosoft.AI.Foundry.Local.Core.so");
    testsupport::write_text(foundry / "app-data" / "fake-control.json", json{{"text", " " + std::string(kTranscript) + "\n"}}.dump());
    asr_provider = "foundry-local-whisper";
    start_quillmate(kRightControl, prefs::HotkeyMode::Toggle, prefs::WindowsInsertionMode::SendInput, false,
                    [&](prefs::Preferences& p) {
                        p.localAsrModelsBaseDir = (dir / "models-base").string();
                        p.foundryLocalAsrModel = "whisper-base";
                    });
    if (HasFatalFailure()) return;
    speak_into_focused_window(kTranscript);
    const std::string calls = testsupport::read_text(foundry / "app-data" / "fake-calls.log");
    EXPECT_NE(calls.find("load_model {\"Params\":{\"Model\":\"whisper-base-generic-cpu:1\"}}"), std::string::npos) << calls;
    EXPECT_NE(calls.find("audio_transcribe "), std::string::npos) << calls;
}

TEST_F(LocalDictationEndToEnd, TheStreamingModelSendsTheTextToThePagesWhileTheUserSpeaks) {
    // The streaming model's text repeats no character (see the model generator).
    const std::string transcript = "我们去公园散步";
    dictate_locally("streaming", "zipformer-bilingual-zh-en-streaming", transcript);
    std::string joined;
    for (const auto& t : local_tokens) joined += t;
    EXPECT_EQ(joined, transcript);
    EXPECT_GT(local_tokens.size(), 1u);
    EXPECT_TRUE(wait_for_log_line("[sherpa-asr] streaming finished model=zipformer-bilingual-zh-en-streaming"));
}

INSTANTIATE_TEST_SUITE_P(Dictation, DictationEndToEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The QA panel as a user drives it: the QA hotkey opens it, the dictation hotkey (each press held like a finger
// holds a key) asks a spoken question and ends it, the answer streams into the panel; the panel's hotkey closes it
// and the dictation hotkey dictates again.
class QaEndToEnd : public DictationEndToEnd {
protected:
    static void press(const std::string& keys) {
        xdotool("keydown " + keys);
        std::this_thread::sleep_for(300ms);
        xdotool("keyup " + keys);
    }
    // The "qa:state" kinds the panel is sent until `last` arrives; its payload in `out`.
    std::vector<std::string> qa_states(testsupport::BridgeClient& panel, const std::string& last, json* out) {
        std::vector<std::string> kinds;
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end) {
            auto frame = panel.next_frame(500);
            if (!frame || frame->value("type", "") != "event" || frame->value("event", "") != "qa:state") continue;
            kinds.push_back((*frame)["payload"].value("kind", ""));
            if (kinds.back() == last || kinds.back() == "error") {
                if (out) *out = (*frame)["payload"];
                break;
            }
        }
        return kinds;
    }
};

TEST_F(QaEndToEnd, AQuestionFromTheHotkeysIsAnsweredInThePanel) {
    start_quillmate(kRightControl, prefs::HotkeyMode::Toggle, prefs::WindowsInsertionMode::SendInput, false,
                    [](prefs::Preferences& p) {
                        p.qaHotkey = prefs::ShortcutBinding{"F8", {"ctrl"}};
                        p.qaSaveHistory = true;
                    });
    if (HasFatalFailure()) return;
    auto qa_url = quillmate->read_until(
        std::regex(R"(qa window page: http://127\.0\.0\.1:(\d+)/\S*qm-token=([A-Za-z0-9_\-]+))"), 20s);
    ASSERT_TRUE(qa_url) << "quillmate did not print the QA panel's address";
    auto panel = testsupport::BridgeClient::connect(static_cast<uint16_t>(std::stoi((*qa_url)[1])), (*qa_url)[2]);
    ASSERT_TRUE(panel);
    testsupport::TestXClient client("what the user had copied");
    client.focus();

    press("ctrl+F8");
    json opened;
    EXPECT_EQ(qa_states(*panel, "idle", &opened), std::vector<std::string>{"idle"});
    press(kRightControl.keys);
    wait_for_the_whole_clip();
    press(kRightControl.keys);
    json answer;
    const auto kinds = qa_states(*panel, "answer", &answer);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + std::min<std::size_t>(kinds.size(), 4)),
              (std::vector<std::string>{"idle", "recording", "loading", "thinking"}));
    EXPECT_EQ(kinds.back(), "answer") << answer.dump();
    EXPECT_EQ(answer["messages"], json::array({{{"role", "user"}, {"content", kTranscript}},
                                               {{"role", "assistant"}, {"content", kPolished}}}));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "answer_delta"), 2);
    // Opening the question copies the selection (one Ctrl+C); an answer is never typed into the user's window.
    EXPECT_EQ(client.typed_before_marker(), "^c") << "an answer is never typed into the user's window";
    json history;
    EXPECT_TRUE(eventually([&] {
        history = json::parse(testsupport::read_text(data_dir() / "history.json"), nullptr, false);
        return history.is_array() && history.size() == 1;
    }, 5s));
    if (history.is_array() && history.size() == 1) {
        EXPECT_EQ(history[0].value("errorCode", ""), "qaSession");
        EXPECT_EQ(history[0].value("finalText", ""), kPolished);
    }

    // The panel's hotkey closes it; the dictation hotkey dictates again.
    press("ctrl+F8");
    EXPECT_TRUE(testsupport::wait_for_log(log_path(), "[coord] QA panel closed, history cleared", 10s));
    client.focus();
    {
        std::lock_guard lock(volcengine.mutex);
        volcengine.audio.clear();  // the second recording is waited for from its start
    }
    press(kRightControl.keys);
    wait_for_the_whole_clip();
    press(kRightControl.keys);
    EXPECT_EQ(capsule_states(nullptr).back(), "done");
    EXPECT_EQ(client.typed_before_marker(), "^c" + kPolished);
}

// Live typing: the raw style types what the recognizer hears while the user speaks. The user clicks into another
// window half-way: nothing is typed there.
using LiveTypingEndToEnd = DictationEndToEnd;

TEST_F(LiveTypingEndToEnd, AFocusChangeWhileSpeakingTypesNothingIntoTheOtherWindow) {
    // The first words, then (a few frames later) the rest.
    volcengine.partials = {"今天天气很好我们", "今天天气很好我们去公园", "今天天气很好我们去公园散步"};
    volcengine.partial_every = 6;
    start_quillmate(kRightControl, prefs::HotkeyMode::Toggle, prefs::WindowsInsertionMode::SendInput, false,
                    [](prefs::Preferences& p) {
                        p.activeStylePackId = "builtin.raw";
                        p.streamingInsert = true;
                    });
    if (HasFatalFailure()) return;
    testsupport::TestXClient editor("", "editor");
    editor.focus();

    xdotool("key Control_R");
    // The user clicks elsewhere once the first words are in.
    ASSERT_TRUE(eventually([&] { return editor.typed() == "今天天气很好我们"; }, 10s))
        << "typed while speaking: " << editor.typed();
    const std::string before = editor.typed();
    testsupport::TestXClient chat("", "chat");  // takes the focus, as a click would
    chat.focus();
    wait_for_the_whole_clip();
    xdotool("key Control_R");
    json done;
    const auto states = capsule_states(&done);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "done") << done.dump();
    // The insertion gave the focus back to the editor: the round trip goes through the chat window again.
    chat.focus();
    EXPECT_EQ(chat.typed_before_marker(), "") << "text was typed into the window that took the focus";
    EXPECT_TRUE(kTranscript.starts_with(editor.typed())) << editor.typed();
    EXPECT_TRUE(editor.typed().starts_with(before));
    EXPECT_TRUE(model.requests().empty());
}

}  // namespace
}  // namespace qm::e2e

namespace qm::e2e {
namespace {

int occurrences(const std::string& text, const std::string& fragment) {
    int n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size())) ++n;
    return n;
}

// The display used for keys, typing and the clipboard goes away (the pages are not shown there): the program goes
// on, and its hotkeys come back with the display.
using DisplayLossEndToEnd = DictationEndToEnd;

TEST_F(DisplayLossEndToEnd, KillingTheDisplayEndsNoProgramAndTheHotkeysComeBackWithIt) {
    start_quillmate(kRightControl, prefs::HotkeyMode::Toggle, prefs::WindowsInsertionMode::SendInput);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testsupport::wait_for_log(log_path(), "[coord] QA hotkey listener installed", 20s));

    display->kill();
    EXPECT_EQ(quillmate->wait_exit(3s), std::nullopt) << "the program ended with the display";
    auto status = page->call("get_hotkey_status");
    ASSERT_TRUE(status.has_value()) << "the pages' bridge no longer answers";

    ASSERT_TRUE(display->restart());
    const std::string listener = "[coord] hotkey listener installed";
    const std::string qa = "[coord] QA hotkey listener installed";
    EXPECT_TRUE(eventually([&] {
        const std::string log = testsupport::read_text(log_path());
        return occurrences(log, listener) >= 2 && occurrences(log, qa) >= 2;
    }, 20s)) << "the hotkeys were not installed again";
    EXPECT_EQ(quillmate->wait_exit(1s), std::nullopt);

    // A whole dictation on the new display: the trigger, the target window and the typing all work again.
    testsupport::TestXClient client("", "editor");
    client.focus();
    dictate(Trigger::ToggleKey, kRightControl, kTyped);
    EXPECT_EQ(client.typed_before_marker(), kPolished);
}

// A phone dictates: the program's phone server runs on 127.0.0.1 (switched on in the settings before the start, so
// the start-up brings it up), a test phone pairs with the PIN of the PIN file, streams its own espeak-ng speech in
// real time and stops. The recognizer hears the phone's audio (not the computer's microphone), the polished text is
// typed into the focused window and comes back to that phone; a second paired phone hears nothing of it. A cancel
// from the phone ends the next dictation with nothing typed, and with the phone's insert switch off the text goes
// back to the phone only.
class PhoneDictationEndToEnd : public DictationEndToEnd {};

TEST_F(PhoneDictationEndToEnd, ThePhonesSpeechIsTypedAndComesBackToThatPhoneOnly) {
    extra_env = {"QUILLMATE_REMOTE_BIND=127.0.0.1", "QUILLMATE_LOCAL_IPS="};
    start_quillmate(kRightControl, prefs::HotkeyMode::Toggle, prefs::WindowsInsertionMode::SendInput, false,
                    [](prefs::Preferences& p) {
                        p.remoteInputEnabled = true;
                        p.remoteInputPort = 0;
                    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for_log_line("[remote-input] server started on port"));
    std::smatch m;
    const std::string log = testsupport::read_text(log_path());
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\[remote-input\] server started on port (\d+))")));
    const std::string port = m[1];
    const std::string pin = testsupport::read_text(dir / "roaming" / "com.tarnwick.quillmate" / "remote-input-pin.txt");
    ASSERT_EQ(pin.size(), 6u) << pin;

    testsupport::TestXClient client("what the user had copied");
    client.focus();
    const fs::path phone_wav = testsupport::make_speech_wav(dir.path(), "phone", "the phone speaks now, not the desk",
                                                            "-r 16000 -c 1 -b 16");
    const std::string phone_script = std::string(QM_SOURCE_DIR) + "/tests/support/remote_phone.py";
    testsupport::ChildProcess watcher({"/usr/bin/python3", phone_script, port, pin, "watch", "45"});
    ASSERT_EQ(watcher.read_line(10s), std::optional<std::string>(R"({"ok":true,"type":"auth"})"));
    testsupport::ChildProcess speaker({"/usr/bin/python3", phone_script, port, pin, "dictate", phone_wav.string()});
    std::vector<json> heard;
    while (auto line = speaker.read_line(30s)) heard.push_back(json::parse(*line, nullptr, false));
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), json({{"ok", true}, {"type", "auth"}}));
    EXPECT_NE(std::find(heard.begin(), heard.end(), json({{"text", kPolished}, {"type", "result"}})), heard.end())
        << json(heard).dump();
    const auto done = std::find_if(heard.begin(), heard.end(), [](const json& j) { return j.value("kind", "") == "done"; });
    ASSERT_NE(done, heard.end()) << json(heard).dump();
    EXPECT_EQ((*done)["insertedChars"], utf::count_scalars(kPolished));

    // The recognizer got exactly the phone's audio.
    std::ifstream in(phone_wav, std::ios::binary);
    const std::vector<std::uint8_t> wav_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::uint8_t> phone_pcm(wav_bytes.begin() + 44, wav_bytes.end());
    EXPECT_TRUE(volcengine.received() == phone_pcm)
        << "the recognizer received " << volcengine.received_bytes() << " bytes, the phone sent " << phone_pcm.size();
    EXPECT_EQ(client.typed_before_marker(), kPolished);

    // A cancel from the phone: nothing more is typed.
    testsupport::ChildProcess canceller({"/usr/bin/python3", phone_script, port, pin, "dictate", phone_wav.string(), "--cancel"});
    std::vector<std::string> cancelled;
    while (auto line = canceller.read_line(30s)) cancelled.push_back(*line);
    ASSERT_FALSE(cancelled.empty());
    EXPECT_EQ(json::parse(cancelled.back(), nullptr, false).value("kind", ""), "done") << cancelled.back();
    EXPECT_EQ(client.typed_before_marker(), kPolished);

    // The phone's switch off: the text comes back to the phone only.
    testsupport::ChildProcess keeper({"/usr/bin/python3", phone_script, port, pin, "dictate", phone_wav.string(), "--no-insert"});
    std::vector<json> kept;
    while (auto line = keeper.read_line(30s)) kept.push_back(json::parse(*line, nullptr, false));
    EXPECT_NE(std::find(kept.begin(), kept.end(), json({{"text", kPolished}, {"type", "result"}})), kept.end())
        << json(kept).dump();
    EXPECT_EQ(client.typed_before_marker(), kPolished)
        << "the text was typed on the computer although the phone's switch was off";

    // The watching phone heard nothing of these dictations.
    EXPECT_EQ(watcher.read_line(200ms), std::nullopt);
}

}  // namespace
}  // namespace qm::e2e
