// Typing and paste on a real X display (Xvfb): the test X client holds the focus, turns the key events it
// receives back into text, and pastes the CLIPBOARD selection on Ctrl+V.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/utf.hpp"
#include "insertion/clipboard_insertion.hpp"
#include "insertion/unicode_typing.hpp"
#include "insertion/windows_ime_ipc.hpp"
#include "platform/keyboard_input.hpp"
#include "support/answer_gate.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_x_client.hpp"
#include "support/xvfb_display.hpp"

using namespace qm;
using namespace qm::insertion;

namespace {

using testsupport::eventually;
using testsupport::TestXClient;

}  // namespace

TEST(X11InsertionTest, ThousandMixedCharactersArriveWholeAndInOrder) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    TestXClient client("");
    std::string error;
    auto keys = platform::open_x11_key_injector(&error);
    ASSERT_TRUE(keys) << error;

    const char* pieces[] = {"语", "音", "输", "入", "a", "Z", "7", " ", "😀", "é", "🎉", "中", "文", "!", "\n", "~"};
    std::string text;
    for (int i = 0; i < 1000; ++i) text += pieces[(i * 7 + i / 16) % 16];
    ASSERT_EQ(typed_char_count(text), 1000u);
    auto typed = type_unicode_text(*keys, text, prefs::SendInputNewlineMode::Enter);
    ASSERT_TRUE(typed.has_value()) << typed.error().text();
    EXPECT_EQ(*typed, 1000u);
    EXPECT_TRUE(eventually([&] { return client.typed().size() >= text.size(); }, std::chrono::seconds(30)));
    const std::string got = client.typed();
    std::size_t same = 0;
    while (same < got.size() && same < text.size() && got[same] == text[same]) ++same;
    EXPECT_EQ(got.size(), text.size());
    EXPECT_EQ(same, text.size()) << "first difference at byte " << same << ": got \"" << got.substr(same, 12)
                                 << "\" expected \"" << text.substr(same, 12) << "\"";
}

TEST(X11InsertionTest, PasteRestoresThePreviousClipboardText) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    TestXClient client("previous text");
    auto clipboard = platform::open_x11_clipboard();
    auto keys = platform::open_x11_key_injector();
    ASSERT_TRUE(clipboard && keys);
    ASSERT_EQ(clipboard_get_text(*clipboard).value(), "previous text");
    {
        ClipboardInsertion insertion(clipboard, keys);
        EXPECT_EQ(insertion.insert_via_paste("粘贴的文字", true, prefs::PasteShortcut::CtrlV),
                  history::InsertStatus::PasteSent);
        EXPECT_TRUE(eventually([&] { return client.pastes().size() == 1; }));
        EXPECT_EQ(client.pastes(), std::vector<std::string>{"粘贴的文字"});
        insertion.wait_for_restores();
    }
    client.request_paste();
    EXPECT_TRUE(eventually([&] { return client.pastes().size() == 2; }));
    EXPECT_EQ(client.pastes().back(), "previous text");
}

TEST(X11InsertionTest, FocusedWindowOfTheHostIsTheSubmitTarget) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    testsupport::TempDir runtime;
    testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
    testsupport::ChildProcess host({QM_IME_HOST, "--x-window"});
    auto first = host.read_line(std::chrono::seconds(10));
    ASSERT_TRUE(first.has_value());
    const auto pid = static_cast<std::uint32_t>(std::stoul(*first));
    std::optional<ImeTarget> target;
    EXPECT_TRUE(eventually([&] { return (target = focused_ime_target()).has_value(); }));
    EXPECT_EQ(target, (ImeTarget{pid, 0}));
    auto status = submit_text_to_ime(*platform::default_named_pipes(), "s", "聚焦的窗口", "c", target);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(*status, ImeSubmitStatus::Committed);
    EXPECT_EQ(host.read_line(std::chrono::seconds(5)), "\"聚焦的窗口\"");
}

namespace {

void shell(const std::string& line) {
    testsupport::ChildProcess tool({"bash", "-c", line});
    ASSERT_EQ(tool.wait(std::chrono::seconds(20)), 0) << line;
}

void xdotool(const std::string& args) { shell("xdotool " + args); }

// The user's hand: the chord goes down now and comes up `hold` later, on a thread of its own.
std::thread hold_then_release(std::string keys_down, std::string keys_up, std::chrono::milliseconds hold) {
    xdotool("keydown " + keys_down);
    return std::thread([keys_up, hold] {
        std::this_thread::sleep_for(hold);
        xdotool("keyup " + keys_up);
    });
}

// A hand that keeps the chord down until the test lets go (at most 30 s).
std::thread hold_until(testsupport::AnswerGate& let_go, std::string keys_down, std::string keys_up) {
    let_go.stall();
    xdotool("keydown " + keys_down);
    return std::thread([&let_go, keys_up] {
        let_go.wait();
        xdotool("keyup " + keys_up);
    });
}

// The registered chord Ctrl+S, as the hotkeys register it, with the manager's events read on a thread.
struct RegisteredChord {
    std::shared_ptr<platform::HotkeyManager> manager;
    std::thread reader;
    std::mutex mutex;
    std::vector<platform::HotkeyEvent> events;

    RegisteredChord() {
        auto input = platform::open_x11_keyboard_input();
        if (!input) return;
        auto created = (*input)->create_hotkey_manager();
        if (!created) return;
        manager = *created;
        if (!manager->register_combination(platform::make_combination(platform::mods::Control, 'S'))) {
            manager.reset();
            return;
        }
        reader = std::thread([this] {
            while (auto e = manager->next_event()) {
                std::lock_guard lock(mutex);
                events.push_back(*e);
            }
        });
    }
    ~RegisteredChord() {
        if (manager) manager->close();
        if (reader.joinable()) reader.join();
    }
    std::vector<bool> edges() {
        std::lock_guard lock(mutex);
        std::vector<bool> out;
        for (auto& e : events) out.push_back(e.pressed);
        return out;
    }
};

}  // namespace

// The focused application, the registered Ctrl+S and the injector on a private display.
class X11HeldChordTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
        client.emplace("");
        chord.emplace();
        ASSERT_TRUE(chord->manager);
        keys = platform::open_x11_key_injector();
        ASSERT_TRUE(keys);
    }
    void TearDown() override {
        let_go.release();
        if (hand.joinable()) hand.join();
    }
    // The user presses Ctrl+S and lets go `hold` later; returns once the press was reported.
    void press_chord(std::chrono::milliseconds hold) {
        hand = hold_then_release("ctrl+s", "s ctrl", hold);
        ASSERT_TRUE(eventually([&] { return chord->edges() == std::vector<bool>{true}; }));
    }
    // The user presses Ctrl+S and keeps it down until let_go opens; returns once the press was reported.
    void keep_chord_down() {
        hand = hold_until(let_go, "ctrl+s", "s ctrl");
        ASSERT_TRUE(eventually([&] { return chord->edges() == std::vector<bool>{true}; }));
    }

    testsupport::XvfbDisplay display;
    std::optional<TestXClient> client;
    std::optional<RegisteredChord> chord;
    std::shared_ptr<platform::KeyInjector> keys;
    testsupport::AnswerGate let_go;
    std::thread hand;
};

// In toggle mode the stop press ends the dictation at once: the text is typed while the user still holds Ctrl+S,
// whose grab would take every injected key.
TEST_F(X11HeldChordTest, TextTypedWhileTheChordIsStillHeldArrivesOnce) {
    press_chord(std::chrono::milliseconds(300));
    const std::string text = "听写的结果 ok";
    auto typed = type_unicode_text(*keys, text, prefs::SendInputNewlineMode::Enter);
    hand.join();
    ASSERT_TRUE(typed.has_value()) << typed.error().text();
    EXPECT_EQ(*typed, typed_char_count(text));
    EXPECT_TRUE(eventually([&] { return client->typed().size() >= text.size(); }));
    EXPECT_EQ(client->typed_before_marker(), text);  // once, and no Ctrl shortcut instead of a letter
    // The chord counts as released, and a new press is reported again.
    EXPECT_TRUE(eventually([&] { return chord->edges() == std::vector<bool>{true, false}; }))
        << ::testing::PrintToString(chord->edges());
    xdotool("key ctrl+s");
    EXPECT_TRUE(eventually([&] { return chord->edges().size() == 4; }));
}

TEST_F(X11HeldChordTest, PasteWhileTheChordIsStillHeldArrivesOnce) {
    auto clipboard = platform::open_x11_clipboard();
    ASSERT_TRUE(clipboard);
    ClipboardInsertion insertion(clipboard, keys);
    press_chord(std::chrono::milliseconds(300));
    EXPECT_EQ(insertion.insert_via_paste("粘贴一次", false, prefs::PasteShortcut::CtrlV),
              history::InsertStatus::PasteSent);
    hand.join();
    EXPECT_TRUE(eventually([&] { return client->pastes().size() == 1; }));
    EXPECT_EQ(client->typed_before_marker(), "");
    EXPECT_EQ(client->pastes(), std::vector<std::string>{"粘贴一次"});
}

// A user who keeps the chord down: after the bounded wait the held keys are let go for the typing, so letters stay
// letters.
TEST_F(X11HeldChordTest, AChordHeldPastTheWaitIsTypedWithTheKeysLetGo) {
    keep_chord_down();
    const auto start = std::chrono::steady_clock::now();
    auto typed = type_unicode_text(*keys, "abc", prefs::SendInputNewlineMode::Enter);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(typed.has_value()) << typed.error().text();
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::milliseconds(2900));
    EXPECT_TRUE(eventually([&] { return client->typed() == "abc"; })) << client->typed();
}

// The single-key trigger is claimed with a synchronous XInput2 grab: a swallowed key-down keeps the keyboard
// grabbed until its key-up.
TEST(X11InsertionTest, TextTypedWhileTheSingleKeyTriggerIsStillHeldArrivesOnce) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    TestXClient client("");
    auto input = platform::open_x11_keyboard_input();
    ASSERT_TRUE(input);
    auto hook = (*input)->create_hook();
    ASSERT_TRUE(hook);
    std::mutex mutex;
    std::vector<bool> edges;
    ASSERT_TRUE((*hook)->install([&](const platform::KeyEvent& e) {
        if (e.vk != platform::vk::RControl) return platform::KeyVerdict::Pass;
        std::lock_guard lock(mutex);
        edges.push_back(e.down);
        return platform::KeyVerdict::Swallow;
    }));
    (*hook)->claim_keys({platform::vk::RControl});
    EXPECT_EQ((*hook)->apply_claims_now(), std::nullopt);
    std::thread loop([&] { (*hook)->run_loop(); });
    auto seen = [&] {
        std::lock_guard lock(mutex);
        return edges;
    };
    auto keys = platform::open_x11_key_injector();
    ASSERT_TRUE(keys);

    std::thread hand = hold_then_release("Control_R", "Control_R", std::chrono::milliseconds(300));
    ASSERT_TRUE(eventually([&] { return seen() == std::vector<bool>{true}; }));
    auto typed = type_unicode_text(*keys, "右边的键", prefs::SendInputNewlineMode::Enter);
    hand.join();
    ASSERT_TRUE(typed.has_value()) << typed.error().text();
    EXPECT_TRUE(eventually([&] { return client.typed() == "右边的键"; })) << client.typed();
    // The key-up still reaches the procedure.
    EXPECT_TRUE(eventually([&] { return seen() == std::vector<bool>{true, false}; }));
    (void)(*hook)->post_quit();
    loop.join();
    (*hook)->uninstall();
}

// A clipboard far larger than one property write: read from xclip (which hands it over in pieces), put back after
// the paste, and read by xclip again (which takes it from us in pieces), byte for byte.
TEST(X11InsertionTest, AFiveMegabyteClipboardIsRestoredByteForByteAfterAPaste) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    testsupport::TempDir dir;
    std::string big;
    big.reserve(5u << 20);
    for (std::size_t i = 0; big.size() < (5u << 20); ++i) big += "第" + std::to_string(i) + "行 clipboard line\n";
    const auto source = dir.path() / "big.txt";
    {
        std::ofstream out(source, std::ios::binary);
        out << big;
    }
    shell("xclip -selection clipboard -i " + source.string());
    TestXClient client("");
    auto clipboard = platform::open_x11_clipboard();
    auto keys = platform::open_x11_key_injector();
    ASSERT_TRUE(clipboard && keys);
    auto before = clipboard_get_text(*clipboard);
    ASSERT_TRUE(before.has_value()) << before.error().message();
    ASSERT_EQ(before->size(), big.size());
    EXPECT_TRUE(*before == big);
    {
        ClipboardInsertion insertion(clipboard, keys);
        EXPECT_EQ(insertion.insert_via_paste("短短一句", true, prefs::PasteShortcut::CtrlV),
                  history::InsertStatus::PasteSent);
        EXPECT_TRUE(eventually([&] { return client.pastes().size() == 1; }));
        EXPECT_EQ(client.pastes(), std::vector<std::string>{"短短一句"});
        insertion.wait_for_restores();
    }
    const auto back = dir.path() / "back.txt";
    shell("xclip -selection clipboard -o > " + back.string());
    std::ifstream in(back, std::ios::binary);
    const std::string restored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(restored.size(), big.size());
    EXPECT_TRUE(restored == big);
}
