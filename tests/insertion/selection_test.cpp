// Selection capture through the copy shortcut and a sentinel.
#include <gtest/gtest.h>

#include "core/utf.hpp"
#include "insertion/selection.hpp"

using namespace qm;
using namespace qm::insertion;

namespace {

struct Fixture {
    std::shared_ptr<platform::StandInClipboard> clipboard = std::make_shared<platform::StandInClipboard>();
    std::shared_ptr<platform::RecordingKeyInjector> keys = std::make_shared<platform::RecordingKeyInjector>();
    std::shared_ptr<platform::StandInDesktop> desktop = std::make_shared<platform::StandInDesktop>();
    std::optional<std::string> selected;  // what the stand-in application copies on Ctrl+C

    Fixture() {
        keys->set_listener([this](const platform::KeyInput& k) {
            if (!k.unicode && k.code == platform::kVkC && !k.key_up && selected) (void)clipboard->write_text(*selected);
        });
    }
    std::optional<SelectionCapture> capture() {
        return capture_selected_text({clipboard, keys, desktop, [](std::chrono::milliseconds) {}, [] { return 42; }});
    }
};

}  // namespace

TEST(SelectionCaptureTest, CapturesTrimmedSelectionWithTitleAndPutsClipboardBack) {
    Fixture f;
    auto w = f.desktop->add_window({u"编辑器", 7, 8});
    f.desktop->set_foreground(w);
    ASSERT_TRUE(f.clipboard->write_text("old"));
    f.selected = "\n\u3000  选中的文字\u00a0\n";
    EXPECT_EQ(f.capture(), (SelectionCapture{"选中的文字", "编辑器"}));
    EXPECT_EQ(f.clipboard->text(), "old");
    EXPECT_EQ(f.keys->events().size(), 4u);
}

TEST(SelectionCaptureTest, NothingSelectedOrBlankGivesNothing) {
    Fixture f;
    ASSERT_TRUE(f.clipboard->write_text("old"));
    EXPECT_EQ(f.capture(), std::nullopt);  // the clipboard still held the sentinel
    EXPECT_EQ(f.clipboard->text(), "old");
    f.selected = " \n\t ";
    EXPECT_EQ(f.capture(), std::nullopt);
}

TEST(SelectionCaptureTest, PictureBeforeCaptureLeavesAnEmptyText) {
    Fixture f;
    ASSERT_TRUE(f.clipboard->write_image({1, 1, {0, 0, 0, 0}}));
    f.selected = "x";
    auto captured = f.capture();
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->window_title, std::nullopt);
    EXPECT_EQ(f.clipboard->text(), "");
}

TEST(SelectionCaptureTest, LongSelectionKeepsBothEnds) {
    Fixture f;
    std::string head(2000, 'h'), middle = "m", tail;
    for (int i = 0; i < 2000; ++i) tail += "尾";
    f.selected = head + middle + tail;
    auto captured = f.capture();
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->text, head + "\n[\u2026truncated\u2026]\n" + tail);
    EXPECT_EQ(std::string_view(kSelectionTruncationMarker).size(), 19u);
    f.selected = std::string(4000, 'x');
    EXPECT_EQ(f.capture()->text, std::string(4000, 'x'));
}

TEST(SelectionCaptureTest, SentinelThatCannotBeWrittenGivesNothing) {
    Fixture f;
    ASSERT_TRUE(f.clipboard->write_text("the user's own text"));
    f.clipboard->inject_failure("write_text", "busy");
    EXPECT_EQ(f.capture(), std::nullopt);  // not the old clipboard text
    EXPECT_EQ(f.clipboard->text(), "the user's own text");
}
