// Window state and geometry, and the tray model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "support/running_app.hpp"

using namespace qm::framework;
using qm::testsupport::RunningApp;
using ::testing::ElementsAre;

namespace {

Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h, double scale, int32_t taskbar = 40) {
    Monitor m;
    m.position = {x, y};
    m.size = {w, h};
    m.work_area = {x, y, x + static_cast<int32_t>(w), y + static_cast<int32_t>(h) - taskbar};
    m.scale_factor = scale;
    return m;
}

TEST(Window, ShowFocusHideAndCounters) {
    RunningApp app;
    auto main = *app.handle().get_window("main");
    auto capsule = *app.handle().get_window("capsule");
    ASSERT_TRUE(capsule.show());
    EXPECT_FALSE(capsule.is_focused().value());  // the capsule does not take the focus when shown
    ASSERT_TRUE(main.show());
    EXPECT_TRUE(main.is_focused().value());
    EXPECT_EQ(app.handle().focused_window(), "main");
    ASSERT_TRUE(main.minimize());
    EXPECT_TRUE(main.is_minimized().value());
    ASSERT_TRUE(main.unminimize());
    ASSERT_TRUE(main.set_focus());
    ASSERT_TRUE(main.hide());
    EXPECT_FALSE(main.is_visible().value());
    EXPECT_FALSE(main.is_focused().value());
    auto c = main.counters();
    EXPECT_EQ(c.show, 1);
    EXPECT_EQ(c.hide, 1);
    EXPECT_EQ(c.unminimize, 1);
    EXPECT_EQ(c.set_focus, 1);
}

TEST(Window, GeometryFollowsTheMonitorScale) {
    RunningApp app;
    app.handle().set_monitors({monitor(0, 0, 1920, 1080, 1.0), monitor(1920, 0, 2880, 1620, 1.5)});
    auto capsule = *app.handle().get_window("capsule");
    ASSERT_TRUE(capsule.set_position(PhysicalPosition{2000, 100}));
    ASSERT_TRUE(capsule.set_size(LogicalSize{500, 108}));
    EXPECT_EQ(capsule.outer_size().value(), (PhysicalSize{750, 162}));
    EXPECT_DOUBLE_EQ(capsule.scale_factor().value(), 1.5);
    auto mon = capsule.current_monitor().value();
    ASSERT_TRUE(mon);
    EXPECT_EQ(mon->position.x, 1920);
    ASSERT_TRUE(capsule.set_position(LogicalPosition{1400, 10}));
    EXPECT_EQ(capsule.outer_position().value(), (PhysicalPosition{2100, 15}));
    // A point off every monitor belongs to the nearest one; no monitors at all gives none.
    EXPECT_EQ(app.handle().monitor_from_point(-500, 20)->position.x, 0);
    app.handle().set_monitors({});
    EXPECT_FALSE(capsule.current_monitor().value());
}

TEST(Window, InjectedFailuresAndTheNativeHandleKind) {
    RunningApp app;
    auto main = *app.handle().get_window("main");
    main.inject_failure("show", "show refused", 1);
    auto first = main.show();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "show refused");
    EXPECT_TRUE(main.show());
    EXPECT_EQ(main.native_handle().value().kind, NativeHandleKind::StandIn);
    ASSERT_TRUE(main.set_theme(Theme::Dark));
    EXPECT_EQ(main.theme().value(), Theme::Dark);
    ASSERT_TRUE(main.set_always_on_top(true));
    EXPECT_TRUE(main.is_always_on_top().value());
}

TEST(Tray, MenuModelCheckMarksAndHandlersOnTheMainThread) {
    RunningApp app;
    auto& h = app.handle();
    std::vector<std::string> clicks;
    std::vector<TrayIconEvent::Kind> icon_events;
    bool on_main = false;
    auto style = make_submenu(h, "style", "输出风格", true,
                              {*make_check_menu_item(h, "style-raw", "原文", true, false),
                               *make_check_menu_item(h, "style-light", "轻度润色", true, true)});
    ASSERT_TRUE(style);
    auto menu = make_menu(h, {*style, *make_menu_item(h, "toggle", "显示主窗口"),
                              *make_menu_item(h, "quit", "退出青禾智语输入法")});
    ASSERT_TRUE(menu);
    EXPECT_THAT(menu->checked_ids(), ElementsAre("style-light"));
    ASSERT_NE(menu->find("style-raw"), nullptr);

    TrayIconBuilder builder;
    builder.id = "main-tray";
    builder.icon = Icon{"png", 32, 32};
    builder.menu = *menu;
    builder.show_menu_on_left_click = false;
    builder.on_menu_event = [&](AppHandle& a, const std::string& id) {
        clicks.push_back(id);
        on_main = a.is_main_thread();
    };
    builder.on_tray_icon_event = [&](AppHandle&, const TrayIconEvent& e) { icon_events.push_back(e.kind); };
    auto tray = builder.build(h);
    ASSERT_TRUE(tray);
    EXPECT_FALSE(builder.build(h));  // the id is taken
    ASSERT_TRUE(h.tray_by_id("main-tray"));
    EXPECT_FALSE(h.tray_by_id("main-tray")->show_menu_on_left_click());

    ASSERT_TRUE(tray->trigger_menu_event("quit"));
    TrayIconEvent enter;
    enter.kind = TrayIconEvent::Kind::Enter;
    ASSERT_TRUE(tray->trigger_icon_event(enter));
    EXPECT_THAT(clicks, ElementsAre("quit"));
    EXPECT_TRUE(on_main);
    EXPECT_THAT(icon_events, ElementsAre(TrayIconEvent::Kind::Enter));

    tray->inject_failure("set_menu", "menu busy");
    EXPECT_FALSE(tray->set_menu(*menu));
    EXPECT_TRUE(tray->set_menu(*menu));
    EXPECT_EQ(tray->menu_set_count(), 1);
}

TEST(Tray, ConstructionFailuresAndDuplicateIds) {
    RunningApp app;
    auto& h = app.handle();
    h.inject_failure("menu", "menu creation failed");
    auto item = make_menu_item(h, "toggle", "显示主窗口");
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().message(), "menu creation failed");
    auto dup = make_menu(
        h, {MenuItem{.id = "a", .text = "A"}, Submenu{"s", "S", true, {MenuItem{.id = "a", .text = "again"}}}});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "duplicate menu item id `a`");
    h.inject_failure("tray", "no tray host");
    TrayIconBuilder builder;
    builder.id = "main-tray";
    auto tray = builder.build(h);
    ASSERT_FALSE(tray);
    EXPECT_EQ(tray.error().message(), "no tray host");
    EXPECT_FALSE(h.tray_by_id("main-tray"));
}

}  // namespace
