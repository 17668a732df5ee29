// Typing and paste on a real X display (Xvfb): the test X client holds the focus, turns the key events it
// receives back into text, and pastes the CLIPBOARD selection on Ctrl+V.
#include <gtest/gtest.h>

#include <thread>

#include "core/utf.hpp"
#include "insertion/clipboard_insertion.hpp"
#include "insertion/unicode_typing.hpp"
#include "insertion/windows_ime_ipc.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_x_client.hpp"
#include "support/xvfb_display.hpp"

using namespace qm;
using namespace qm::insertion;

namespace {

using testsupport::TestXClient;

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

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
    EXPECT_TRUE(eventually([&] { return client.typed().size() >= text.size(); }));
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
