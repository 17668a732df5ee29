// Typing and paste on a real X display (Xvfb): a small X client of the test holds the focus, turns the key events
// it receives back into text, and pastes the CLIPBOARD selection on Ctrl+V.
#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <mutex>
#include <thread>

#include "core/utf.hpp"
#include "insertion/clipboard_insertion.hpp"
#include "insertion/unicode_typing.hpp"
#include "insertion/windows_ime_ipc.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

using namespace qm;
using namespace qm::insertion;

namespace {

// The receiving application.
class TestXClient {
public:
    explicit TestXClient(std::string initial_clipboard) : clipboard_(std::move(initial_clipboard)) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) throw std::runtime_error("the test X client cannot open the display");
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 100, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | PropertyChangeMask | StructureNotifyMask);
        XMapRaised(display_, window_);
        for (XEvent e;;) {
            XNextEvent(display_, &e);
            if (e.type == MapNotify) break;
        }
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        clipboard_atom_ = XInternAtom(display_, "CLIPBOARD", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        paste_property_ = XInternAtom(display_, "TEST_PASTE", False);
        if (!clipboard_.empty()) XSetSelectionOwner(display_, clipboard_atom_, window_, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~TestXClient() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(display_);
    }

    std::string typed() {
        std::lock_guard lock(mutex_);
        return typed_;
    }
    std::vector<std::string> pastes() {
        std::lock_guard lock(mutex_);
        return pastes_;
    }
    // Asks for the CLIPBOARD selection as the user's next paste would.
    void request_paste() { request_.store(true); }

private:
    void loop() {
        while (!stop_) {
            if (request_.exchange(false)) {
                XConvertSelection(display_, clipboard_atom_, utf8_, paste_property_, window_, CurrentTime);
                XFlush(display_);
            }
            while (XPending(display_) > 0) {
                XEvent e;
                XNextEvent(display_, &e);
                handle(e);
            }
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&p, 1, 5);
        }
    }

    void handle(XEvent& e) {
        if (e.type == MappingNotify) {
            XRefreshKeyboardMapping(&e.xmapping);
        } else if (e.type == KeyPress) {
            // The keysym as the server maps the keycode now (a client that keeps its map current).
            int per = 0;
            KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(e.xkey.keycode), 1, &per);
            const bool shifted = (e.xkey.state & ShiftMask) && per > 1 && map && map[1] != NoSymbol;
            KeySym sym = map && per > 0 ? map[shifted ? 1 : 0] : NoSymbol;
            if (map) XFree(map);
            if ((e.xkey.state & ControlMask) && (sym == XK_v || sym == XK_V)) {
                request_ = true;
                return;
            }
            char32_t cp = 0;
            if (sym & 0x01000000) cp = static_cast<char32_t>(sym & 0x00FFFFFF);
            else if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) cp = static_cast<char32_t>(sym);
            else if (sym == XK_Return) cp = U'\n';
            else if (sym == XK_Tab) cp = U'\t';
            if (cp == 0) return;
            std::lock_guard lock(mutex_);
            utf::append_utf8(typed_, cp);
        } else if (e.type == SelectionRequest) {
            auto& r = e.xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.requestor = r.requestor;
            reply.selection = r.selection;
            reply.target = r.target;
            reply.time = r.time;
            reply.property = None;
            if (r.target == utf8_ || r.target == XA_STRING) {
                XChangeProperty(display_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(clipboard_.data()), static_cast<int>(clipboard_.size()));
                reply.property = r.property;
            }
            XSendEvent(display_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
            XFlush(display_);
        } else if (e.type == SelectionNotify && e.xselection.property != None) {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            XGetWindowProperty(display_, window_, paste_property_, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                               &count, &after, &data);
            std::lock_guard lock(mutex_);
            pastes_.emplace_back(data ? reinterpret_cast<char*>(data) : "", count);
            if (data) XFree(data);
        }
    }

    Display* display_;
    Window window_;
    Atom clipboard_atom_, utf8_, paste_property_;
    std::string clipboard_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> request_{false};
    std::mutex mutex_;
    std::string typed_;
    std::vector<std::string> pastes_;
    std::thread thread_;
};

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
