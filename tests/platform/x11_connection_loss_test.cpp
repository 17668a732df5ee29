// The program's own X connections (hotkeys, typing, clipboard) when the display goes away: each reports the loss,
// the process goes on, and new connections are made once a display is there again.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/clipboard.hpp"
#include "platform/key_injection.hpp"
#include "platform/keyboard_input.hpp"
#include "support/eventually.hpp"
#include "support/xvfb_display.hpp"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

TEST(X11ConnectionLoss, KillingTheDisplayEndsNoProcessAndItsReturnIsUsedAgain) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
    auto input = open_x11_keyboard_input();
    ASSERT_TRUE(input) << input.error();

    auto hook = (*input)->create_hook();
    ASSERT_TRUE(hook);
    ASSERT_TRUE((*hook)->install([](const KeyEvent&) { return KeyVerdict::Pass; }));
    (*hook)->claim_keys({vk::RControl});
    auto loop = std::async(std::launch::async, [&] { return (*hook)->run_loop(); });
    // The loops end here too when an assert below ends the test before they noticed the loss, so that their
    // futures are not waited for in vain.
    struct QuitAtExit {
        KeyboardHook& hook;
        ~QuitAtExit() { (void)hook.post_quit(); }
    } quit_loop{**hook};

    auto manager = (*input)->create_hotkey_manager();
    ASSERT_TRUE(manager);
    ASSERT_TRUE((*manager)->register_combination(make_combination(mods::Control, 'S')));
    auto events = std::async(std::launch::async, [&] {
        int n = 0;
        while ((*manager)->next_event()) ++n;
        return n;
    });
    struct CloseAtExit {
        HotkeyManager& manager;
        ~CloseAtExit() { manager.close(); }
    } close_events{**manager};

    auto keys = default_key_injector();
    auto clipboard = default_clipboard();
    const KeyInput a[] = {{true, u'a', false}, {true, u'a', true}};
    ASSERT_EQ(keys->send_input(a).inserted, 2u);
    ASSERT_TRUE(clipboard->write_text("写进剪贴板").has_value());

    display.kill();

    // Each connection notices and says so; this process goes on.
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(loop.get(), KeyboardHook::LoopEnd::Failed);
    ASSERT_EQ(events.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(events.get(), 0);
    EXPECT_TRUE((*manager)->lost());
    SendInputResult typed;
    EXPECT_TRUE(eventually([&] {
        typed = keys->send_input(a);
        return typed.inserted == 0 && !typed.error.empty();
    }));
    EXPECT_TRUE(eventually([&] { return !clipboard->read_text().has_value(); }));
    (*hook)->uninstall();

    // The display is back: typing and the clipboard work on new connections, and a new hook can be installed.
    ASSERT_TRUE(display.restart());
    EXPECT_EQ(keys->send_input(a).inserted, 2u);
    ASSERT_TRUE(clipboard->write_text("又能用了").has_value());
    EXPECT_EQ(clipboard->read_text().value_or(""), "又能用了");
    auto again = (*input)->create_hook();
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)->install([](const KeyEvent&) { return KeyVerdict::Pass; }));
    (*again)->uninstall();
}

// The loss is met first by a registration (the chords are registered from other threads than the one that reads
// their events): the registration is refused, and the events end all the same, whether their reader was already
// waiting or comes after.
TEST(X11ConnectionLoss, ALossMetByARegistrationIsRefusedAndEndsTheEvents) {
    for (const bool reading_before : {true, false}) {
        SCOPED_TRACE(reading_before ? "reader waiting" : "reader after");
        testsupport::XvfbDisplay display;
        if (!display.ok()) GTEST_SKIP() << "Xvfb could not be started";
        auto input = open_x11_keyboard_input();
        ASSERT_TRUE(input) << input.error();
        auto manager = (*input)->create_hotkey_manager();
        ASSERT_TRUE(manager);
        ASSERT_TRUE((*manager)->register_combination(make_combination(mods::Control, 'S')));
        struct CloseAtExit {
            HotkeyManager& manager;
            ~CloseAtExit() { manager.close(); }
        } close_events{**manager};
        auto read_all = [&] {
            int n = 0;
            while ((*manager)->next_event()) ++n;
            return n;
        };
        std::future<int> events;
        if (reading_before) events = std::async(std::launch::async, read_all);

        display.kill();
        auto refused = (*manager)->register_combination(make_combination(mods::Control, 'D'));
        EXPECT_FALSE(refused) << "a chord was said to be registered on a display that is gone";
        EXPECT_TRUE((*manager)->lost());

        if (!reading_before) events = std::async(std::launch::async, read_all);
        ASSERT_EQ(events.wait_for(10s), std::future_status::ready) << "the events did not end with the display";
        EXPECT_EQ(events.get(), 0);
    }
}

}  // namespace
}  // namespace qm::platform
