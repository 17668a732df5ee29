#pragma once
// The tray icon and its menus, as a model: the tray keeps its icon, tooltip, title, visibility and menu, and the
// handlers that the program gives it. On Linux no tray is drawn; tests (and a future status notifier back end)
// drive it through trigger_menu_event / trigger_icon_event, which run the handlers on the main thread exactly as
// a click would.
//
// Menus are plain values. Build them with the make_* functions, which check them against the application (ids
// unique within a menu, failure injection for tests), so that building a menu can fail as a platform menu can.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace qm::framework {

class AppHandle;

// An image for the tray or a window: encoded bytes (PNG) as embedded in the program.
struct Icon {
    std::string bytes;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;
};
struct CheckMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;
};
struct Submenu;
using MenuEntry = std::variant<MenuItem, CheckMenuItem, Submenu>;
struct Submenu {
    std::string id;
    std::string text;
    bool enabled = true;
    std::vector<MenuEntry> items;
};
struct Menu {
    std::vector<MenuEntry> items;

    // The entry with this id anywhere in the menu (submenus included), or null.
    const MenuEntry* find(std::string_view id) const;
    // Ids of the checked check items, in menu order.
    std::vector<std::string> checked_ids() const;
};

// Menu constructors. Each fails when the application asks it to (AppHandle::inject_failure("menu", ...)), as
// a platform menu does when it cannot be created.
Result<MenuItem> make_menu_item(const AppHandle& app, std::string id, std::string text, bool enabled = true,
                                std::optional<std::string> accelerator = std::nullopt);
Result<CheckMenuItem> make_check_menu_item(const AppHandle& app, std::string id, std::string text, bool enabled,
                                           bool checked, std::optional<std::string> accelerator = std::nullopt);
Result<Submenu> make_submenu(const AppHandle& app, std::string id, std::string text, bool enabled,
                             std::vector<MenuEntry> items);
// Fails also when two entries share an id.
Result<Menu> make_menu(const AppHandle& app, std::vector<MenuEntry> items);

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    std::string id;  // the tray icon's id
    MouseButton button = MouseButton::Left;
    MouseButtonState button_state = MouseButtonState::Up;
    int32_t x = 0;
    int32_t y = 0;
};

using MenuEventHandler = std::function<void(AppHandle&, const std::string& item_id)>;
using TrayIconEventHandler = std::function<void(AppHandle&, const TrayIconEvent&)>;

struct TrayState;

class TrayIcon {
public:
    explicit TrayIcon(std::shared_ptr<TrayState> state);

    const std::string& id() const;
    Status set_menu(std::optional<Menu> menu);
    std::optional<Menu> menu() const;
    Status set_icon(std::optional<Icon> icon);
    std::optional<Icon> icon() const;
    Status set_tooltip(std::optional<std::string> tooltip);
    std::optional<std::string> tooltip() const;
    Status set_title(std::optional<std::string> title);
    std::optional<std::string> title() const;
    Status set_visible(bool visible);
    bool is_visible() const;
    bool show_menu_on_left_click() const;
    // How many times set_menu succeeded (tests count rebuilds with it).
    int menu_set_count() const;

    // Runs the menu handler (for a menu item click) or the icon handler on the main thread and waits until it
    // has run (at once when called on the main thread). Fails when the application's loop is not running.
    Status trigger_menu_event(const std::string& item_id);
    Status trigger_icon_event(TrayIconEvent event);

    // Test hook: the next call of `op` ("set_menu", "set_icon", ...) fails with `message`.
    void inject_failure(std::string op, std::string message, int times = 1);

    std::shared_ptr<TrayState> state() const { return state_; }

private:
    std::shared_ptr<TrayState> state_;
};

// Creates a tray icon and registers it with the application under its id. Fails when the application asks it
// to (AppHandle::inject_failure("tray", ...)) or when a tray with that id exists.
struct TrayIconBuilder {
    std::string id;
    std::optional<Icon> icon;
    std::optional<Menu> menu;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    bool show_menu_on_left_click = true;
    MenuEventHandler on_menu_event;
    TrayIconEventHandler on_tray_icon_event;

    Result<TrayIcon> build(AppHandle& app) const;
};

}  // namespace qm::framework
