#include <gtest/gtest.h>

#include <sys/stat.h>

#include "coordinator/asr_wiring/provider_wiring.hpp"
#include "platform/clipboard.hpp"
#include "platform/foreground_window.hpp"
#include "platform/output_mute.hpp"
#include "platform/shell_open.hpp"
#include "support/temp_dir.hpp"

namespace qm::platform {
namespace {

using qm::testsupport::ScopedEnv;
using qm::testsupport::TempDir;

void write_handler(const std::filesystem::path& dir, const std::string& body) {
    const auto path = dir / "xdg-open";
    qm::testsupport::write_text(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

TEST(XdgShellOpenerTest, MapsTheHandlersOutcome) {
    TempDir dir;
    ScopedEnv path{"PATH", dir.path().string()};
    XdgShellOpener opener;
    // No handler program at all.
    EXPECT_EQ(opener.shell_execute("open", "ms-screenclip:"), kShellErrorFileNotFound);
    // The target reaches the handler as one argument, unchanged.
    write_handler(dir.path(), "printf '%s' \"$1\" > '" + (dir.path() / "seen").string() + "'; exit 0");
    EXPECT_GT(opener.shell_execute("open", "ms-screenclip:; touch x"), 32);
    EXPECT_EQ(qm::testsupport::read_text(dir.path() / "seen"), "ms-screenclip:; touch x");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
    write_handler(dir.path(), "exit 4");
    EXPECT_EQ(opener.shell_execute("open", "ms-screenclip:"), kShellErrorNoAssociation);
}

TEST(StandInFacilitiesTest, ClipboardHoldsOneContentAndEndpointKeepsItsState) {
    StandInClipboard clipboard;
    ASSERT_TRUE(clipboard.write_text("a").has_value());
    ASSERT_TRUE(clipboard.write_image(ClipboardImage{1, 1, {1, 2, 3, 4}}).has_value());
    EXPECT_EQ(clipboard.read_text().value(), "");
    ASSERT_TRUE(clipboard.read_image().value().has_value());
    ASSERT_TRUE(clipboard.write_text("b").has_value());
    EXPECT_FALSE(clipboard.read_image().value().has_value());
    clipboard.inject_failure("read_text", "busy", 1);
    EXPECT_FALSE(clipboard.read_text().has_value());
    EXPECT_EQ(clipboard.read_text().value(), "b");

    StandInOutputEndpoint endpoint(true);
    EXPECT_TRUE(endpoint.read_mute().value());
    endpoint.inject_failure("read", "COM error");
    EXPECT_EQ(endpoint.read_mute().error().message(), "COM error");
    ASSERT_TRUE(endpoint.set_mute(false).has_value());
    EXPECT_FALSE(endpoint.muted());
}

TEST(StandInFacilitiesTest, DesktopTitlesAndForeground) {
    StandInDesktop desktop;
    StandInDesktop::NativeWindowState w;
    w.title = u"标题";
    w.process_id = 4242;
    w.thread_id = 7;
    const auto h = desktop.add_window(w);
    EXPECT_EQ(desktop.find_window_by_title(u"标题"), h);
    EXPECT_EQ(desktop.window_text_length(h), 2);
    EXPECT_EQ(desktop.window_text(h, 2), u"标");  // room for one unit and the terminator
    EXPECT_EQ(desktop.window_thread_process(h).process_id, 4242u);
    EXPECT_EQ(desktop.window_thread_process(0x1).process_id, 0u);
    EXPECT_TRUE(desktop.set_foreground_window(h));
    EXPECT_EQ(desktop.foreground_window(), h);
    desktop.remove_window(h);
    EXPECT_EQ(desktop.foreground_window(), 0u);
}

TEST(CallOnceTest, RunsOnceAndFreesItsCapture) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    int calls = 0;
    coord::CallOnce once([held = std::move(held), &calls](int n) { calls += n; });
    once(2);
    once(5);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qm::platform
