#include "lib/tray/tray.hpp"

#include "lib/capsule/capsule_window.hpp"
#include "logging/logger.hpp"
#include "lib/tray/style_menu.hpp"

namespace qm::shell {

namespace {

void clear_microphone_list(const framework::AppHandle& app) {
    if (auto list = app.try_state<TrayMicrophoneList>()) {
        std::lock_guard lock(list->mutex);
        list->items.clear();
    }
}

std::shared_ptr<coord::Coordinator> coordinator_of(const framework::AppHandle& app) {
    return app.try_state<coord::Coordinator>();
}

}  // namespace

prefs::PolishMode current_style_mode(const coord::Coordinator& coordinator) {
    prefs::Preferences snapshot = coordinator.preferences_snapshot();
    if (auto pack = coordinator.resolve_style_pack(snapshot.activeStylePackId)) return pack->base_mode;
    return snapshot.defaultMode;
}

Result<framework::Submenu> build_style_submenu(const framework::AppHandle& app, const coord::Coordinator& coordinator) {
    std::vector<framework::MenuEntry> items;
    for (const auto& entry : builtin_style_menu_entries(current_style_mode(coordinator))) {
        auto item = framework::make_check_menu_item(app, entry.id, entry.label, true, entry.checked);
        if (!item) return fail(item.error());
        items.emplace_back(std::move(*item));
    }
    return framework::make_submenu(app, "style", "输出风格", true, std::move(items));
}

Result<framework::Menu> build_tray_menu(const framework::AppHandle& app, const coord::Coordinator& coordinator) {
    auto toggle = framework::make_menu_item(app, "toggle", "显示主窗口");
    if (!toggle) return fail(toggle.error());
    auto quit = framework::make_menu_item(app, "quit", "退出青禾智语输入法");
    if (!quit) return fail(quit.error());
    auto style = build_style_submenu(app, coordinator);
    if (!style) return fail(style.error());
    return framework::make_menu(app, {std::move(*style), std::move(*toggle), std::move(*quit)});
}

Status create_tray(framework::AppHandle& app) {
    auto coordinator = coordinator_of(app);
    if (!coordinator) return fail("coordinator not managed");
    auto menu = build_tray_menu(app, *coordinator);
    if (!menu) return fail(menu.error());
    auto icon = app.default_window_icon();
    if (!icon) {
        log::warn("[startup] default window icon missing; tray icon disabled");
        return {};
    }
    clear_microphone_list(app);
    framework::TrayIconBuilder builder;
    builder.id = kTrayId;
    builder.icon = std::move(icon);
    builder.menu = std::move(*menu);
    builder.show_menu_on_left_click = false;
    builder.on_menu_event = &on_tray_menu_event;
    builder.on_tray_icon_event = &on_tray_icon_event;
    if (auto tray = builder.build(app); !tray) return fail(tray.error());
    log::info("[tray] microphone tray watcher disabled on startup");
    return {};
}

Status refresh_tray_menu(const framework::AppHandle& app) {
    auto coordinator = coordinator_of(app);
    if (!coordinator) return fail("coordinator not managed");
    auto menu = build_tray_menu(app, *coordinator);
    if (!menu) return fail(menu.error());
    if (auto tray = app.tray_by_id(kTrayId)) {
        if (auto set = tray->set_menu(std::move(*menu)); !set) return set;
    }
    clear_microphone_list(app);
    return {};
}

void on_tray_menu_event(framework::AppHandle& app, const std::string& item_id) {
    if (item_id == "quit") {
        app.exit(0);
        return;
    }
    if (item_id == "toggle") {
        show_main_window(app);
        return;
    }
    auto mode = style_mode_for_menu_id(item_id);
    if (!mode) return;
    auto coordinator = coordinator_of(app);
    if (!coordinator) return;
    if (auto activated = coordinator->set_default_polish_mode(app, *mode); !activated) {
        log::warn("[tray] activate builtin style mode failed: {}", activated.error());
        return;
    }
    if (auto refreshed = refresh_tray_menu(app); !refreshed)
        log::warn("[tray] refresh style menu after polish mode change failed: {}", refreshed.error().message());
}

void on_tray_icon_event(framework::AppHandle& app, const framework::TrayIconEvent& event) {
    using Kind = framework::TrayIconEvent::Kind;
    if (event.kind == Kind::Click && event.button == framework::MouseButton::Left) {
        show_main_window(app);
    } else if (event.kind == Kind::Enter) {
        if (auto refreshed = refresh_tray_menu(app); !refreshed)
            log::warn("[tray] refresh microphone menu on hover failed: {}", refreshed.error().message());
    }
}

void refresh_tray_after_settings(const framework::AppHandle& app, const std::string& microphone) {
    if (auto refreshed = refresh_tray_menu(app); !refreshed)
        log::warn("[tray] refresh microphone menu after settings save failed: {}", refreshed.error().message());
    if (auto list = app.try_state<TrayMicrophoneList>()) {
        std::lock_guard lock(list->mutex);
        for (auto& item : list->items) item.checked = item.device_name == microphone;
    }
}

}  // namespace qm::shell
