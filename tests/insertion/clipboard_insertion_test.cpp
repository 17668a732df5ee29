// Paste with clipboard restore, the paste shortcut, the copy fallback and the case picture.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "image/image.hpp"
#include "core/program_owners.hpp"
#include "insertion/clipboard_insertion.hpp"
#include "support/eventually.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

using namespace qm;
using namespace qm::insertion;
using history::InsertStatus;
using platform::KeyInput;

namespace {

// Restore threads sleep on this gate; a test opens it for the restores one at a time, in order.
class Gate {
public:
    Sleep sleep() {
        return [this](std::chrono::milliseconds ms) {
            EXPECT_EQ(ms, std::chrono::milliseconds(750));
            std::unique_lock lock(mutex_);
            std::size_t mine = arrived_++;
            cv_.notify_all();
            cv_.wait(lock, [&] { return opened_ > mine; });
        };
    }
    void wait_arrivals(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return arrived_ >= n; });
    }
    void open_next() {
        std::lock_guard lock(mutex_);
        ++opened_;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t arrived_ = 0;
    std::size_t opened_ = 0;
};

struct Fixture {
    std::shared_ptr<platform::StandInClipboard> clipboard = std::make_shared<platform::StandInClipboard>();
    std::shared_ptr<platform::RecordingKeyInjector> keys = std::make_shared<platform::RecordingKeyInjector>();
    Gate gate;
    ClipboardInsertion insertion{clipboard, keys, gate.sleep()};
};

KeyInput vk(std::uint16_t code, bool up) { return {false, code, up}; }

}  // namespace

TEST(ClipboardInsertionTest, PasteRestoresThePreviousTextAfterward) {
    Fixture f;
    ASSERT_TRUE(f.clipboard->write_text("A"));
    EXPECT_EQ(f.insertion.insert_via_paste("X", true, prefs::PasteShortcut::CtrlV), InsertStatus::PasteSent);
    EXPECT_EQ(f.clipboard->text(), "X");
    EXPECT_EQ(f.keys->events(),
              (std::vector<KeyInput>{vk(0x11, false), vk(0x56, false), vk(0x56, true), vk(0x11, true)}));
    EXPECT_TRUE(f.insertion.restore_pending());
    f.gate.open_next();
    f.insertion.wait_for_restores();
    EXPECT_EQ(f.clipboard->text(), "A");
    EXPECT_FALSE(f.insertion.restore_pending());
}

// A restore still waiting for its delay when the program ends: the end stops the wait and waits for the thread,
// and the clipboard keeps the pasted text. Dropping the object afterwards has nothing left to wait for.
TEST(ClipboardInsertionTest, TheEndStopsARestoreThatWaitsForItsDelay) {
    auto clipboard = std::make_shared<platform::StandInClipboard>();
    auto keys = std::make_shared<platform::RecordingKeyInjector>();
    Owners owners;
    const std::size_t threads_before = testsupport::thread_count();
    auto insertion = std::make_unique<ClipboardInsertion>(clipboard, keys, Sleep{}, owners);
    ASSERT_TRUE(clipboard->write_text("A"));
    EXPECT_EQ(insertion->insert_via_paste("X", true, prefs::PasteShortcut::CtrlV), InsertStatus::PasteSent);
    EXPECT_TRUE(owners.end(std::chrono::steady_clock::now() + std::chrono::seconds(2)).empty())
        << "the restore did not end";
    EXPECT_FALSE(insertion->restore_pending()) << "the restore still waits after the end";
    // At most as many as before: a thread of an earlier test on its last steps may have been counted then.
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::thread_count() <= threads_before; },
                                        std::chrono::seconds(10)))
        << "the restore's thread still runs after the end";
    insertion.reset();
    EXPECT_EQ(clipboard->text(), "X");
}

TEST(ClipboardInsertionTest, RunOfPastesRestoresTheTextFromBeforeTheFirst) {
    Fixture f;
    ASSERT_TRUE(f.clipboard->write_text("A"));
    f.insertion.insert_via_paste("X", true, prefs::PasteShortcut::CtrlV);
    f.insertion.insert_via_paste("Y", true, prefs::PasteShortcut::CtrlV);
    f.gate.wait_arrivals(2);
    f.gate.open_next();  // the first paste's restore: a later ticket took over, it does nothing
    f.gate.open_next();
    f.insertion.wait_for_restores();
    EXPECT_EQ(f.clipboard->text(), "A");
}

TEST(ClipboardInsertionTest, ClipboardChangedByTheUserIsLeftAlone) {
    Fixture f;
    ASSERT_TRUE(f.clipboard->write_text("A"));
    f.insertion.insert_via_paste("X", true, prefs::PasteShortcut::CtrlV);
    ASSERT_TRUE(f.clipboard->write_text("B"));
    f.gate.open_next();
    f.insertion.wait_for_restores();
    EXPECT_EQ(f.clipboard->text(), "B");
}

TEST(ClipboardInsertionTest, PictureIsNotBroughtBackAndPastedTextStays) {
    Fixture f;
    ASSERT_TRUE(f.clipboard->write_image({1, 1, {1, 2, 3, 4}}));
    EXPECT_EQ(f.insertion.insert_via_paste("X", true, prefs::PasteShortcut::CtrlV), InsertStatus::PasteSent);
    f.gate.open_next();
    f.insertion.wait_for_restores();
    EXPECT_EQ(f.clipboard->text(), "X");
    EXPECT_FALSE(f.insertion.restore_pending());
}

TEST(ClipboardInsertionTest, OutcomesWithoutRestore) {
    Fixture f;
    EXPECT_EQ(f.insertion.insert_via_paste("", true, prefs::PasteShortcut::CtrlV), InsertStatus::CopiedFallback);
    EXPECT_EQ(f.insertion.copy_text_to_clipboard(""), InsertStatus::CopiedFallback);
    EXPECT_EQ(f.clipboard->text(), std::nullopt);

    EXPECT_EQ(f.insertion.insert_via_paste("X", false, prefs::PasteShortcut::CtrlV), InsertStatus::PasteSent);
    EXPECT_FALSE(f.insertion.restore_pending());

    f.keys->clear();
    f.keys->refuse_event(0, "refused");  // the first modifier: nothing else is pressed or released
    EXPECT_EQ(f.insertion.insert_via_paste("Y", true, prefs::PasteShortcut::CtrlV), InsertStatus::CopiedFallback);
    EXPECT_TRUE(f.keys->events().empty());
    EXPECT_EQ(f.clipboard->text(), "Y");
    EXPECT_FALSE(f.insertion.restore_pending());

    f.clipboard->inject_failure("write_text", "busy");
    EXPECT_EQ(f.insertion.insert_via_paste("Z", true, prefs::PasteShortcut::CtrlV), InsertStatus::Failed);
    f.clipboard->inject_failure("write_text", "busy");
    EXPECT_EQ(f.insertion.copy_text_to_clipboard("Z"), InsertStatus::Failed);
    EXPECT_EQ(f.insertion.copy_text_to_clipboard("Z"), InsertStatus::CopiedFallback);
}

TEST(ClipboardInsertionTest, ShortcutOrders) {
    platform::RecordingKeyInjector keys;
    ASSERT_TRUE(send_paste_shortcut(keys, prefs::PasteShortcut::CtrlShiftV));
    EXPECT_EQ(keys.events(), (std::vector<KeyInput>{vk(0x11, false), vk(0x10, false), vk(0x56, false), vk(0x56, true),
                                                    vk(0x10, true), vk(0x11, true)}));
    keys.clear();
    ASSERT_TRUE(send_paste_shortcut(keys, prefs::PasteShortcut::ShiftInsert));
    EXPECT_EQ(keys.events(), (std::vector<KeyInput>{vk(0x10, false), vk(0x2D, false), vk(0x2D, true), vk(0x10, true)}));
    keys.clear();
    keys.refuse_event(2, "v refused");  // the main key fails; both modifiers are still released
    EXPECT_EQ(send_paste_shortcut(keys, prefs::PasteShortcut::CtrlShiftV).error(), "v refused");
    EXPECT_EQ(keys.events(), (std::vector<KeyInput>{vk(0x11, false), vk(0x10, false), vk(0x10, true), vk(0x11, true)}));
}

TEST(ClipboardInsertionTest, CaseImageIsDecodedOntoTheClipboard) {
    Fixture f;
    testsupport::TempDir dir;
    image::RgbaImage picture{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    const std::vector<std::uint8_t> pixels = picture.pixels;
    auto png = image::encode_png(picture);
    ASSERT_TRUE(png.has_value());
    std::ofstream(dir / "case.PNG", std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                           static_cast<std::streamsize>(png->size()));
    std::filesystem::copy_file(dir / "case.PNG", dir / "noext");
    std::filesystem::copy_file(dir / "case.PNG", dir / "case.gif");
    std::filesystem::copy_file(dir / "case.PNG", dir / "case.jpg");  // PNG bytes under a JPEG name
    EXPECT_EQ(f.insertion.write_case_image_to_clipboard(dir / "case.PNG"), InsertStatus::CopiedFallback);
    EXPECT_EQ(f.clipboard->image(), (platform::ClipboardImage{2, 1, pixels}));
    for (const char* name : {"noext", "case.gif", "case.jpg", "missing.png"})
        EXPECT_EQ(f.insertion.write_case_image_to_clipboard(dir / name), InsertStatus::Failed) << name;
}
