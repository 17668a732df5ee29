#include "framework/tray.hpp"

#include <set>

#include "framework/app_state.hpp"
#include "logging/logger.hpp"

namespace qm::framework {

namespace {

const MenuEntry* find_in(const std::vector<MenuEntry>& items, std::string_view id) {
    for (const auto& e : items) {
        const MenuEntry* found = std::visit(
            [&](const auto& item) -> const MenuEntry* {
                if (item.id == id) return &e;
                using T = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<T, Submenu>) return find_in(item.items, id);
                return nullptr;
            },
            e);
        if (found) return found;
    }
    return nullptr;
}

void collect_checked(const std::vector<MenuEntry>& items, std::vector<std::string>& out) {
    for (const auto& e : items) {
        std::visit(
            [&](const auto& item) {
                using T = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<T, CheckMenuItem>) {
                    if (item.checked) out.push_back(item.id);
                } else if constexpr (std::is_same_v<T, Submenu>) {
                    collect_checked(item.items, out);
                }
            },
            e);
    }
}

bool collect_ids(const std::vector<MenuEntry>& items, std::set<std::string>& seen, std::string& duplicate) {
    for (const auto& e : items) {
        bool ok = std::visit(
            [&](const auto& item) -> bool {
                if (!item.id.empty() && !seen.insert(item.id).second) {
                    duplicate = item.id;
                    return false;
                }
                using T = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<T, Submenu>) return collect_ids(item.items, seen, duplicate);
                return true;
            },
            e);
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> menu_failure(const AppHandle& app) {
    if (!app) return std::nullopt;
    return app.state()->failures.take("menu");
}

}  // namespace

const MenuEntry* Menu::find(std::string_view id) const { return find_in(items, id); }

std::vector<std::string> Menu::checked_ids() const {
    std::vector<std::string> out;
    collect_checked(items, out);
    return out;
}

Result<MenuItem> make_menu_item(const AppHandle& app, std::string id, std::string text, bool enabled,
                                std::optional<std::string> accelerator) {
    if (auto failure = menu_failure(app)) return fail(*failure);
    return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

Result<CheckMenuItem> make_check_menu_item(const AppHandle& app, std::string id, std::string text, bool enabled,
                                           bool checked, std::optional<std::string> accelerator) {
    if (auto failure = menu_failure(app)) return fail(*failure);
    return CheckMenuItem{std::move(id), std::move(text), enabled, checked, std::move(accelerator)};
}

Result<Submenu> make_submenu(const AppHandle& app, std::string id, std::string text, bool enabled,
                             std::vector<MenuEntry> items) {
    if (auto failure = menu_failure(app)) return fail(*failure);
    return Submenu{std::move(id), std::move(text), enabled, std::move(items)};
}

Result<Menu> make_menu(const AppHandle& app, std::vector<MenuEntry> items) {
    if (auto failure = menu_failure(app)) return fail(*failure);
    std::set<std::string> seen;
    std::string duplicate;
    if (!collect_ids(items, seen, duplicate)) return fail("duplicate menu item id `" + duplicate + "`");
    return Menu{std::move(items)};
}

TrayIcon::TrayIcon(std::shared_ptr<TrayState> state) : state_(std::move(state)) {}

const std::string& TrayIcon::id() const { return state_->id; }

Status TrayIcon::set_menu(std::optional<Menu> menu) {
    if (auto failure = state_->failures.take("set_menu")) return fail(*failure);
    std::lock_guard lock(state_->mutex);
    state_->menu = std::move(menu);
    state_->menu_set_count++;
    return {};
}
std::optional<Menu> TrayIcon::menu() const {
    std::lock_guard lock(state_->mutex);
    return state_->menu;
}
Status TrayIcon::set_icon(std::optional<Icon> icon) {
    if (auto failure = state_->failures.take("set_icon")) return fail(*failure);
    std::lock_guard lock(state_->mutex);
    state_->icon = std::move(icon);
    return {};
}
std::optional<Icon> TrayIcon::icon() const {
    std::lock_guard lock(state_->mutex);
    return state_->icon;
}
Status TrayIcon::set_tooltip(std::optional<std::string> tooltip) {
    if (auto failure = state_->failures.take("set_tooltip")) return fail(*failure);
    std::lock_guard lock(state_->mutex);
    state_->tooltip = std::move(tooltip);
    return {};
}
std::optional<std::string> TrayIcon::tooltip() const {
    std::lock_guard lock(state_->mutex);
    return state_->tooltip;
}
Status TrayIcon::set_title(std::optional<std::string> title) {
    if (auto failure = state_->failures.take("set_title")) return fail(*failure);
    std::lock_guard lock(state_->mutex);
    state_->title = std::move(title);
    return {};
}
std::optional<std::string> TrayIcon::title() const {
    std::lock_guard lock(state_->mutex);
    return state_->title;
}
Status TrayIcon::set_visible(bool visible) {
    if (auto failure = state_->failures.take("set_visible")) return fail(*failure);
    std::lock_guard lock(state_->mutex);
    state_->visible = visible;
    return {};
}
bool TrayIcon::is_visible() const {
    std::lock_guard lock(state_->mutex);
    return state_->visible;
}
bool TrayIcon::show_menu_on_left_click() const {
    std::lock_guard lock(state_->mutex);
    return state_->show_menu_on_left_click;
}
int TrayIcon::menu_set_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->menu_set_count;
}

Status TrayIcon::trigger_menu_event(const std::string& item_id) {
    auto app = state_->app.lock();
    if (!app) return fail("event loop not running");
    AppHandle handle(app);
    auto tray = state_;
    return handle.run_on_main_thread_and_wait([tray, item_id, handle]() mutable {
        MenuEventHandler handler;
        {
            std::lock_guard lock(tray->mutex);
            handler = tray->on_menu_event;
        }
        if (handler) handler(handle, item_id);
    });
}

Status TrayIcon::trigger_icon_event(TrayIconEvent event) {
    auto app = state_->app.lock();
    if (!app) return fail("event loop not running");
    AppHandle handle(app);
    auto tray = state_;
    event.id = tray->id;
    return handle.run_on_main_thread_and_wait([tray, event, handle]() mutable {
        TrayIconEventHandler handler;
        {
            std::lock_guard lock(tray->mutex);
            handler = tray->on_tray_icon_event;
        }
        if (handler) handler(handle, event);
    });
}

void TrayIcon::inject_failure(std::string op, std::string message, int times) {
    state_->failures.add(std::move(op), std::move(message), times);
}

Result<TrayIcon> TrayIconBuilder::build(AppHandle& app) const {
    auto state = app.state();
    if (auto failure = state->failures.take("tray")) return fail(*failure);
    auto tray = std::make_shared<TrayState>();
    tray->app = state;
    tray->id = id;
    tray->icon = icon;
    tray->menu = menu;
    tray->tooltip = tooltip;
    tray->title = title;
    tray->show_menu_on_left_click = show_menu_on_left_click;
    tray->on_menu_event = on_menu_event;
    tray->on_tray_icon_event = on_tray_icon_event;
    std::lock_guard lock(state->mutex);
    for (const auto& t : state->trays)
        if (t->id == id) return fail("a tray icon with id `" + id + "` already exists");
    state->trays.push_back(tray);
    return TrayIcon(tray);
}

}  // namespace qm::framework
