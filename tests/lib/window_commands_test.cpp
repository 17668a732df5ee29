#include <gtest/gtest.h>

#include "coordinator/capsule_focus/capsule_focus.hpp"

#include "lib/capsule/capsule_window.hpp"
#include "lib/shell_harness.hpp"
#include "support/file_size_limit.hpp"

namespace qm::shell {
namespace {
using testsupport::RecordingCoordinator;
using testsupport::ShellHarness;

class WindowCommands : public ::testing::Test {
protected:
    void SetUp() override {
        capsule_collapsed().store(false);
        h.coordinator = testsupport::RecordingCoordinator().coord;
    }
    void TearDown() override { capsule_collapsed().store(false); }
    std::filesystem::path saved_file() const {
        return h.dir.path() / "roaming" / "com.tarnwick.quillmate" / "windows-capsule-position.json";
    }
    framework::Window capsule() const { return *h.app.get_window("capsule"); }
    ShellHarness h;
};

TEST_F(WindowCommands, CollapseKeepsTheCentreWithinTheWorkArea) {
    ASSERT_TRUE(h.start());
    EXPECT_EQ(*capsule().outer_position(), (framework::PhysicalPosition{710, 924}));
    log::Capture capture;
    auto [ok, text] = h.invoke("set_windows_capsule_collapsed", {{"collapsed", true}});
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(text, "null");
    EXPECT_TRUE(capsule_collapsed().load());
    EXPECT_EQ(*capsule().outer_size(), (framework::PhysicalSize{72, 72}));
    // Centre (960, 978) kept: (924, 942), then clamped to the work area's bottom 1040 - 72 = 968 -> unchanged.
    EXPECT_EQ(*capsule().outer_position(), (framework::PhysicalPosition{924, 942}));
    EXPECT_TRUE(capture.contains("[capsule] Windows collapsed=true size=72x72"));

    auto [ok2, text2] = h.invoke("set_windows_capsule_collapsed", {{"collapsed", false}});
    ASSERT_TRUE(ok2) << text2;
    // Centre (960, 978) -> (710, 924) for 500 x 108; bottom limit 1040 - 108 = 932.
    EXPECT_EQ(*capsule().outer_position(), (framework::PhysicalPosition{710, 924}));
}

// The Coordinator places the capsule through the shell's own placement rules when the monitor it shows on
// changes (here: no placement known yet), and remembers the monitor once placed.
TEST_F(WindowCommands, CoordinatorPlacesTheCapsuleThroughTheShell) {
    ASSERT_TRUE(h.start());
    auto window = capsule();
    (void)h.app.run_on_main_thread_and_wait([&] {
        ASSERT_TRUE(window.set_position(framework::PhysicalPosition{5, 5}));
        h.coordinator->capsule_placement.set(std::nullopt);
        coord::ensure_capsule_placement(*h.coordinator, window, false);
    });
    EXPECT_EQ(*window.outer_position(), (framework::PhysicalPosition{710, 924}));
    EXPECT_TRUE(h.coordinator->capsule_placement.copy().has_value());
}

TEST_F(WindowCommands, ArgumentErrorsComeFromTheDispatcher) {
    ASSERT_TRUE(h.start());
    auto [ok, text] = h.invoke("set_windows_capsule_collapsed", nlohmann::json::object());
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, commands::argument_error_text("set_windows_capsule_collapsed", "collapsed",
                                                  commands::missing_key_reason("set_windows_capsule_collapsed",
                                                                               "collapsed")));
    EXPECT_FALSE(h.invoke("log_client_error", {{"message", 5}}).first);
}

TEST_F(WindowCommands, MissingCapsuleStillChangesTheFlag) {
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(capsule().destroy());
    auto [ok, text] = h.invoke("set_windows_capsule_collapsed", {{"collapsed", true}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "胶囊窗口不存在");
    EXPECT_TRUE(capsule_collapsed().load());
    EXPECT_EQ(h.invoke("save_windows_capsule_position").second, "胶囊窗口不存在");
    EXPECT_EQ(h.invoke("hide_capsule_window").second, "胶囊窗口不存在");
    // Reset without a capsule and without a saved file is no error.
    EXPECT_TRUE(h.invoke("reset_windows_capsule_position").first);
}

TEST_F(WindowCommands, SavedPlaceSurvivesAndResetForgetsIt) {
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(capsule().set_position(framework::PhysicalPosition{0, 0}));
    log::Capture capture;
    ASSERT_TRUE(h.invoke("save_windows_capsule_position").first);
    EXPECT_EQ(testsupport::read_text(saved_file()), "{\n  \"xRatio\": 0.0,\n  \"yRatio\": 0.0\n}");
    EXPECT_TRUE(capture.contains("[capsule] saved Windows drag position ratio=(0.000,0.000)"));

    // The next placement uses the saved place.
    Status placed;
    (void)h.app.run_on_main_thread_and_wait([&] {
        auto c = capsule();
        placed = restore_capsule_position(h.app, c);
    });
    ASSERT_TRUE(placed);
    EXPECT_EQ(*capsule().outer_position(), (framework::PhysicalPosition{0, 0}));

    // A broken file falls back to the default place silently.
    testsupport::write_text(saved_file(), R"({"xRatio": 0.5})");
    (void)h.app.run_on_main_thread_and_wait([&] {
        auto c = capsule();
        placed = restore_capsule_position(h.app, c);
    });
    EXPECT_EQ(*capsule().outer_position(), (framework::PhysicalPosition{710, 924}));

    ASSERT_TRUE(capsule().set_position(framework::PhysicalPosition{0, 0}));
    ASSERT_TRUE(h.invoke("reset_windows_capsule_position").first);
    EXPECT_FALSE(std::filesystem::exists(saved_file()));
    EXPECT_EQ(*capsule().outer_position(), (framework::PhysicalPosition{710, 924}));
    EXPECT_TRUE(capture.contains("[capsule] reset Windows drag position"));
}

TEST_F(WindowCommands, AFailedSaveKeepsThePlaceSavedBefore) {
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(capsule().set_position(framework::PhysicalPosition{0, 0}));
    ASSERT_TRUE(h.invoke("save_windows_capsule_position").first);
    const std::string saved = testsupport::read_text(saved_file());
    ASSERT_TRUE(capsule().set_position(framework::PhysicalPosition{900, 500}));
    std::pair<bool, std::string> answer;
    {
        testsupport::ScopedFileSizeLimit full_disk(8);  // the disk fills up during the save
        answer = h.invoke("save_windows_capsule_position");
    }
    EXPECT_FALSE(answer.first);
    EXPECT_EQ(answer.second, std::error_code(EFBIG, std::generic_category()).message());
    EXPECT_EQ(testsupport::read_text(saved_file()), saved);
    for (const auto& entry : std::filesystem::directory_iterator(saved_file().parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(WindowCommands, HideShowAndCaptionTheme) {
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.invoke("hide_capsule_window").first);
    EXPECT_FALSE(*capsule().is_visible());
    auto main = *h.app.get_window("main");
    ASSERT_TRUE(main.hide());
    ASSERT_TRUE(main.minimize());
    ASSERT_TRUE(h.invoke("show_main_window_command").first);
    EXPECT_TRUE(*main.is_visible());
    EXPECT_FALSE(*main.is_minimized());
    EXPECT_TRUE(*main.is_focused());
    // The stand-in's windows have no Win32 handle: the title bar cannot be coloured, and that is said.
    log::Capture capture;
    ASSERT_TRUE(h.invoke("set_windows_caption_theme", {{"dark", true}}).first);
    EXPECT_TRUE(capture.contains("[main] unexpected raw window handle for caption theme: "));
}

TEST_F(WindowCommands, LogClientErrorFlattensLineBreaks) {
    ASSERT_TRUE(h.start());
    log::Capture capture;
    auto [ok, text] = h.invoke("log_client_error", {{"message", "first\r\nsecond"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(text, "null");
    auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, log::Level::Error);
    EXPECT_EQ(records.back().message, "[client] first  second");
}

TEST_F(WindowCommands, APageCannotFloodTheLogWithClientErrors) {
    ASSERT_TRUE(h.start());
    log::Capture capture;
    for (int i = 0; i < 500; ++i) {
        auto [ok, text] = h.invoke("log_client_error", {{"message", std::string(3000, 'x')}});
        ASSERT_TRUE(ok);
        EXPECT_EQ(text, "null");
    }
    std::size_t written = 0;
    for (const auto& r : capture.records())
        if (r.message.starts_with("[client] ")) ++written;
    EXPECT_GT(written, 0u);
    EXPECT_LE(written, 20u) << "500 page errors in a burst were all written";
}

TEST_F(WindowCommands, ScaledMonitorFromTheDesktop) {
    ASSERT_TRUE(h.start());
    framework::Monitor m;
    m.name = "hidpi";
    m.position = {0, 0};
    m.size = {2880, 1620};
    m.work_area = {0, 0, 2880, 1560};
    m.scale_factor = 1.5;
    h.app.set_monitors({m});
    Status placed;
    (void)h.app.run_on_main_thread_and_wait([&] {
        auto c = capsule();
        placed = restore_capsule_position(h.app, c);
    });
    ASSERT_TRUE(placed);
    EXPECT_EQ(*capsule().outer_size(), (framework::PhysicalSize{750, 162}));
    // (2880 - 750) / 2 = 1065; 1620 - 234 = 1386, within 1560 - 162 = 1398.
    EXPECT_EQ(*capsule().outer_position(), (framework::PhysicalPosition{1065, 1386}));
}

}  // namespace
}  // namespace qm::shell
